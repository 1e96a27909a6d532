"""idlewick._future.Future behaves as concurrent.futures.Future does.

Each scenario runs against both classes: the standard one shows what is
expected, the lighter one must do the same.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import sys
import threading
import time
from collections.abc import Callable

import pytest

from idlewick._future import Future

WAIT_S = 30.0
CLASSES = pytest.mark.parametrize(
    "make", [concurrent.futures.Future, Future], ids=["standard", "idlewick"]
)


def later(action: Callable[[], object], delay_s: float = 0.05) -> threading.Thread:
    """Runs `action` on another thread once the caller is likely waiting."""

    def run() -> None:
        time.sleep(delay_s)
        action()

    thread = threading.Thread(target=run)
    thread.start()
    return thread


def bounded(action: Callable[[], object]) -> object:
    """Runs `action` on a thread and fails (instead of hanging) if it never returns."""
    outcome: list[object] = []
    thread = threading.Thread(target=lambda: outcome.append(action()), daemon=True)
    thread.start()
    thread.join(WAIT_S)
    assert not thread.is_alive(), "hung"
    return outcome[0]


@CLASSES
def test_every_thread_waiting_wakes_with_the_result(make):
    future = make()
    results: list[str] = []
    # Without a time-out of their own: a waiter that is never woken stays
    # blocked, and the join below tells.
    waiters = [threading.Thread(target=lambda: results.append(future.result()), daemon=True)
               for _ in range(4)]
    for waiter in waiters:
        waiter.start()
    later(lambda: future.set_result("done")).join()
    for waiter in waiters:
        waiter.join(WAIT_S)
    assert results == ["done"] * 4


@CLASSES
def test_a_wait_that_times_out_leaves_nothing_behind(make):
    future = make()
    with pytest.raises(concurrent.futures.TimeoutError):
        future.result(0.05)
    with pytest.raises(concurrent.futures.TimeoutError):
        future.result(0)
    # A later result still reaches a later waiter.
    later(lambda: future.set_result(7))
    assert future.result(WAIT_S) == 7


@CLASSES
def test_an_exception_reaches_the_waiter(make):
    future = make()
    later(lambda: future.set_exception(KeyError("lost")))
    with pytest.raises(KeyError, match="lost"):
        future.result(WAIT_S)
    assert isinstance(future.exception(0), KeyError)


@CLASSES
def test_cancelled_then_set_raises_instead_of_hanging(make):
    # set_result on a cancelled future formats the future into its error while
    # holding the future's lock: a lock that is not re-entrant would hang here.
    future = make()
    assert future.cancel()
    assert isinstance(bounded(lambda: _raised(lambda: future.set_result(1))),
                      concurrent.futures.InvalidStateError)
    with pytest.raises(concurrent.futures.CancelledError):
        future.result(0)


def _raised(action: Callable[[], object]) -> BaseException | None:
    try:
        action()
    except BaseException as error:  # noqa: BLE001 - returned for the check
        return error
    return None


@CLASSES
def test_callbacks_run_once_done_and_at_once_when_already_done(make):
    future = make()
    seen: list[object] = []
    future.add_done_callback(lambda f: seen.append(f.result()))
    future.set_result("x")
    future.add_done_callback(lambda f: seen.append("late"))
    assert seen == ["x", "late"]


@CLASSES
@pytest.mark.parametrize("how", ["wait", "as_completed"])
def test_the_module_helpers_see_futures_finish(make, how):
    futures = [make() for _ in range(5)]
    threads = [later(lambda f=f, i=i: f.set_result(i), 0.01 * i) for i, f in enumerate(futures)]
    if how == "wait":
        done, not_done = concurrent.futures.wait(futures, timeout=WAIT_S)
        assert (len(done), not_done) == (5, set())
    else:
        finished = list(concurrent.futures.as_completed(futures, timeout=WAIT_S))
        assert sorted(f.result() for f in finished) == [0, 1, 2, 3, 4]
    for thread in threads:
        thread.join()


@CLASSES
def test_asyncio_awaits_it(make):
    future = make()

    async def main() -> object:
        later(lambda: future.set_result("async"))
        return await asyncio.wait_for(asyncio.wrap_future(future), WAIT_S)

    assert asyncio.run(main()) == "async"


# _finish: completing without the lock when nobody has looked at the future.

@pytest.mark.parametrize("looked", ["nobody", "a waiting thread", "a callback", "wait()"])
def test_finish_tells_whoever_looked_before_it(looked):
    future: Future[str] = Future()
    seen: list[object] = []
    waiter: threading.Thread | None = None
    if looked == "a waiting thread":
        waiter = threading.Thread(target=lambda: seen.append(future.result()), daemon=True)
        waiter.start()
        time.sleep(0.05)  # most likely blocked in result() by now; either way it must end
    elif looked == "a callback":
        future.add_done_callback(lambda f: seen.append(f.result()))
    elif looked == "wait()":
        waiter = threading.Thread(
            target=lambda: seen.append(len(concurrent.futures.wait([future], WAIT_S)[0])),
            daemon=True)
        waiter.start()
        time.sleep(0.05)
    assert future._finish("done")
    if waiter is not None:
        waiter.join(WAIT_S)
        assert not waiter.is_alive(), "hung"
    assert future.done() and future.result(0) == "done"
    assert seen == {"nobody": [], "a waiting thread": ["done"], "a callback": ["done"],
                    "wait()": [1]}[looked]
    assert not future.cancel()


def test_finish_after_cancel_changes_nothing():
    future: Future[str] = Future()
    assert future.cancel()
    assert not future._finish("late")
    assert future.cancelled()
    with pytest.raises(concurrent.futures.CancelledError):
        future.result(0)


def test_finish_with_an_exception_raises_it():
    future: Future[str] = Future()
    assert future._finish(exception=KeyError("gone"))
    with pytest.raises(KeyError, match="gone"):
        future.result(0)


class _ReadHook:
    """A pending future's state (the class default, read while the instance
    has none of its own) whose first read runs `hook`: a way to land
    another thread's step between a reader's look at the state and what it
    does next."""

    def __init__(self, value: str) -> None:
        self.value = value
        self.hook: Callable[[object], None] | None = None

    def __get__(self, instance: object, owner: type | None = None) -> str:
        hook, self.hook = self.hook, None
        if instance is not None and hook is not None:
            hook(instance)
        return self.value


def test_finish_landing_inside_cancel_leaves_one_winner_and_one_callback_run():
    pending = Future._state

    class Probe(Future[str]):
        _state = _ReadHook(pending)  # type: ignore[assignment]

    future = Probe()
    runs: list[str] = []
    future.add_done_callback(lambda f: runs.append("callback"))  # the lock now exists
    finished: list[bool] = []
    finisher = threading.Thread(target=lambda: finished.append(future._finish("done")),
                                daemon=True)

    def finish_meanwhile(_: object) -> None:
        # cancel() has looked at the state: _finish claims it now, then
        # waits for the lock cancel() holds.
        finisher.start()
        while "_state" not in future.__dict__ and finisher.is_alive():
            finisher.join(0.001)

    vars(Probe)["_state"].hook = finish_meanwhile
    cancelled = future.cancel()
    if not finisher.is_alive() and not finished:
        finisher.start()  # cancel() never looked: _finish comes after it
    finisher.join(WAIT_S)
    assert not finisher.is_alive(), "hung"
    assert finished == [not cancelled]
    assert future.cancelled() == cancelled
    assert runs == ["callback"]
