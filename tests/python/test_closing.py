"""The completion path's edges: a done-callback that waits for another
future, a fork while a thread waits in result(), and close() while work is
still awaited, waited for or streamed."""

from __future__ import annotations

import _thread
import asyncio
import concurrent.futures
import os
import threading
from collections.abc import Callable, Iterator

import pytest

import idlewick
from helpers import run_python

WAIT_S = 30.0


def completer_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == "idlewick-completer" and t.is_alive()]


# --- a done-callback may wait for another future ------------------------------------------

@pytest.fixture
def unserved() -> Iterator[idlewick.Scheduler]:
    """A scheduler whose core runs but whose completer thread was never
    started: the test thread is the completer, and hands it batches itself."""
    s = idlewick.Scheduler(owner_policy=None)
    s.core.start()
    s._completer.thread = threading.current_thread()
    yield s
    s.close(wait=False)


SECOND: dict[str, Callable[[idlewick.Scheduler], concurrent.futures.Future[idlewick.Result]]] = {
    "future": lambda s: s.submit("text_generation", "second"),
    "session turn": lambda s: s.session().submit("text_generation", "second"),
}


@pytest.mark.parametrize("make_second", SECOND.values(), ids=SECOND.keys())
def test_a_done_callback_may_wait_for_a_later_future_of_its_batch(unserved, make_second):
    s = unserved
    first = s.submit("text_generation", "first")
    second = make_second(s)
    got: list[object] = []
    # Bounded, so that a completer stuck in it fails the test instead of hanging it.
    first.add_done_callback(lambda _: got.append(second.result(WAIT_S)))
    # Both results, handed to the completer as one batch, as its thread
    # takes what has come in since it last looked.
    batch: list[tuple[int, str]] = []
    while len(batch) < 2:
        taken = s.core.take_completed(int(WAIT_S * 1000))
        assert taken, "the results never came"
        batch += taken
    s._completer.complete_batch(batch)
    assert first.result(0).text_output == "first"
    assert len(got) == 1 and isinstance(got[0], idlewick.Result), got
    assert got[0].text_output == "second"
    assert second.done() and s.pending_count == 0


# --- fork ------------------------------------------------------------------------------------

@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_future_whose_waiter_the_fork_left_behind_completes_in_the_child():
    child = run_python("""
        import os, sys, threading, time, warnings
        import idlewick
        warnings.simplefilter('ignore', DeprecationWarning)  # fork with threads
        s = idlewick.Scheduler(owner_policy=None).start()
        s.core.stop()  # the task stays queued, and is copied into the child
        future = s.submit('text_generation', 'queued at the fork')
        waiter = threading.Thread(target=future.result, args=(60,))
        waiter.start()
        while '_claimer' not in future.__dict__:  # the thread waits in the core for it
            time.sleep(0.001)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                s.start()
                text = future.result(20).text_output
                s.close()
                code = 0 if (text, s.pending_count) == ('queued at the fork', 0) else 2
            except BaseException as e:
                print('child failed:', repr(e), file=sys.stderr, flush=True)
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        s.core.start()
        waiter.join(30)
        print('child', os.waitstatus_to_exitcode(status), 'parent', future.result(0).text_output)
        s.close()
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["child", "0", "parent", "queued", "at", "the", "fork"], (
        child.stdout + child.stderr)


# --- close() while work is awaited, waited for or streamed -------------------------------------

def by_await(s: idlewick.Scheduler) -> Callable[[], BaseException | None]:
    """An asyncio task awaiting run(), in a TaskGroup, on a loop of its own thread."""
    outcome: list[BaseException | None] = []
    awaiting = threading.Event()

    async def main() -> None:
        try:
            async with asyncio.TaskGroup() as group:
                task = group.create_task(s.run("embedding", "x", device="cpu"))
                await asyncio.sleep(0)
                awaiting.set()
            outcome.append(None if task.cancelled() else task.exception())
        except BaseException as error:  # noqa: BLE001 - the test looks at it
            outcome.append(error)

    thread = threading.Thread(target=asyncio.run, args=(main(),))
    thread.start()
    assert awaiting.wait(WAIT_S)

    def end() -> BaseException | None:
        thread.join(WAIT_S)
        assert not thread.is_alive() and len(outcome) == 1
        error = outcome[0]
        if isinstance(error, BaseExceptionGroup):  # how a TaskGroup reports its task's failure
            (error,) = error.exceptions
        return error

    return end


def in_thread(wait: Callable[[], object]) -> Callable[[], BaseException | None]:
    outcome: list[BaseException | None] = []

    def run() -> None:
        try:
            wait()
            outcome.append(None)
        except BaseException as error:  # noqa: BLE001 - the test looks at it
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()

    def end() -> BaseException | None:
        thread.join(WAIT_S)
        assert not thread.is_alive() and len(outcome) == 1
        return outcome[0]

    return end


# Each starts a wait that outlasts the close, and returns what ends it.
WAYS: dict[str, Callable[[idlewick.Scheduler], Callable[[], BaseException | None]]] = {
    "await run": by_await,
    "future result": lambda s: in_thread(
        lambda f=s.submit("embedding", "x", device="cpu"): f.result(WAIT_S)),
    "stream result": lambda s: in_thread(
        lambda st=s.stream("text_generation", "x", device="cpu"): st.result(WAIT_S)),
    "stream loop": lambda s: in_thread(
        lambda st=s.stream("text_generation", "x", device="cpu"): (list(st), st.result(0))),
    "session turn": lambda s: in_thread(
        lambda f=s.session(device="cpu").send("x"): f.result(WAIT_S)),
}


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_close_fails_what_is_still_waited_for_with_scheduler_closed(way):
    s = idlewick.Scheduler(owner_policy=None).start()
    s.core.stop()  # nothing runs: every wait outlasts the close
    end = way(s)
    s.close(wait=False)
    error = end()
    assert isinstance(error, idlewick.SchedulerClosed), repr(error)
    assert isinstance(error, RuntimeError)
    # Code that caught the cancellation close() used to make still catches this.
    assert isinstance(error, concurrent.futures.CancelledError)
    assert not isinstance(error, asyncio.CancelledError)
    assert "closed before task" in str(error)
    assert not completer_threads()


def test_a_future_close_ended_reads_as_cancelled_and_raises_scheduler_closed():
    with pytest.raises(ZeroDivisionError):
        with idlewick.Scheduler(owner_policy=None) as s:
            s.core.stop()
            future = s.submit("text_generation", "never")
            turn = s.session().send("never either")
            1 / 0
    for f in (future, turn):
        assert f.done() and f.cancelled()
        with pytest.raises(idlewick.SchedulerClosed):
            f.result(0)
        with pytest.raises(idlewick.SchedulerClosed):
            f.exception(0)
    # A future the caller cancelled itself says nothing more than that.
    with idlewick.Scheduler(owner_policy=None) as s:
        s.core.stop()
        mine = s.submit("text_generation", "mine")
        assert mine.cancel()
        s.core.start()
    with pytest.raises(concurrent.futures.CancelledError) as raised:
        mine.result(0)
    assert not isinstance(raised.value, idlewick.SchedulerClosed)


# --- Ctrl-C while close() waits --------------------------------------------------------------

@pytest.mark.timeout(120)  # a wait that Ctrl-C cannot end fails here rather than hanging
def test_ctrl_c_ends_the_wait_of_close_and_closes():
    s = idlewick.Scheduler(owner_policy=None).start()
    s.pause("cpu")
    held = s.submit("embedding", "held", device="cpu")
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.close()  # waits for the held task until Ctrl-C
    finally:
        timer.cancel()
    assert s.closed and not s.running
    assert not completer_threads()
    assert held.cancelled()
    with pytest.raises(idlewick.SchedulerClosed):
        held.result(0)
    s.close()  # idempotent after the interrupted one
