"""The idlewick package: futures, asyncio, life cycle, results and sessions."""

from __future__ import annotations

import _thread
import asyncio
import concurrent.futures
import dataclasses
import threading
import time
from collections.abc import Callable, Iterator

import numpy as np
import pytest

import idlewick
from helpers import DEVICES, KINDS, completed, device_that_ran, run_python, wait_until

WAIT_S = 30.0


def completer_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == "idlewick-completer" and t.is_alive()]


@pytest.fixture
def sched() -> Iterator[idlewick.Scheduler]:
    with idlewick.Scheduler() as s:
        yield s


# --- results ---------------------------------------------------------------------

def test_quick_start():
    with idlewick.Scheduler() as s:
        assert s.submit("text_generation", "hi").result(WAIT_S).text_output == "hi"


def test_result_has_the_ten_fields_of_the_result_dict_in_order_then_device_and_code(sched):
    core_dict = sched.core.wait_for_result(sched.core.enqueue_task("embedding", "x"), 20_000)
    assert [f.name for f in dataclasses.fields(idlewick.Result)] == [*core_dict, "device",
                                                                    "error_code"]
    array = np.arange(5, dtype=np.float32)
    result = sched.submit("embedding", "e", array, device="dgpu").result(WAIT_S)
    assert result.device == "dgpu"
    assert result.ok and result.status == "ok" and result.text_output == "e"
    assert isinstance(result.numeric_output, np.ndarray)
    assert result.numeric_output.dtype == np.float32
    assert np.array_equal(result.numeric_output, array)
    assert sched.submit("text_generation", "t").result(WAIT_S).numeric_output is None
    assert result.raise_for_status() is result
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.text_output = "changed"  # type: ignore[misc]


def test_failed_task_is_a_result_until_raise_for_status(sched):
    sched.core.debug_force_backend_failure("igpu", True)
    result = sched.submit("text_generation", "doomed", device="igpu").result(WAIT_S)
    assert not result.ok and result.status == "failed"
    assert result.error_message == "MockBackend: forced failure for testing"
    with pytest.raises(idlewick.TaskFailed) as raised:
        result.raise_for_status()
    assert raised.value.result is result
    assert "forced failure" in str(raised.value)


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda s: s.submit("Text_generation"), ValueError, "kind must be"),
        (lambda s: s.submit("embedding", device="GPU"), ValueError, "device must be"),
        (lambda s: s.submit("embedding", array="not numbers"), ValueError, None),
    ],
    ids=["kind", "device", "array"],
)
def test_bad_arguments_raise_and_leave_nothing_pending(sched, call, error, text):
    with pytest.raises((error, TypeError)) as raised:
        call(sched)
    if text is not None:
        assert text in str(raised.value)
    assert sched.pending_count == 0


def test_pinned_submit_runs_on_its_device(sched):
    for device in DEVICES:
        before = completed(sched.core)
        assert sched.submit("image_generation", device, device=device).result(WAIT_S).ok
        assert device_that_ran(sched.core, before) == device


# --- futures ---------------------------------------------------------------------

PRODUCERS = 4
PER_PRODUCER = 1_000


def test_many_producers_every_future_resolves_once_with_its_own_result(sched):
    go = threading.Barrier(PRODUCERS)
    futures: list[list[tuple[concurrent.futures.Future[idlewick.Result], str, np.ndarray]]] = [
        [] for _ in range(PRODUCERS)]
    calls: dict[int, int] = {}
    calls_lock = threading.Lock()

    def count(future: concurrent.futures.Future[idlewick.Result]) -> None:
        with calls_lock:
            calls[id(future)] = calls.get(id(future), 0) + 1

    def produce(index: int) -> None:
        go.wait()
        for n in range(PER_PRODUCER):
            text = f"{index}:{n}"
            array = np.full(8, index * PER_PRODUCER + n, dtype=np.float32)
            device = DEVICES[n % 3] if n % 2 else None
            future = sched.submit(KINDS[n % 3], text, array, device=device)
            future.add_done_callback(count)
            futures[index].append((future, text, array))

    threads = [threading.Thread(target=produce, args=(i,)) for i in range(PRODUCERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    everything = [item for share in futures for item in share]
    assert len(everything) == PRODUCERS * PER_PRODUCER
    done, not_done = concurrent.futures.wait([f for f, _, _ in everything], timeout=WAIT_S)
    assert not not_done
    ids = []
    for future, text, array in everything:
        result = future.result(0)
        assert (result.ok, result.text_output) == (True, text)
        assert np.array_equal(result.numeric_output, array)
        ids.append(result.id)
    assert sorted(ids) == list(range(1, PRODUCERS * PER_PRODUCER + 1))
    assert len(calls) == len(everything) and set(calls.values()) == {1}
    assert sum(completed(sched.core).values()) == PRODUCERS * PER_PRODUCER
    assert sched.pending_count == 0


def test_as_completed_yields_every_future(sched):
    futures = {sched.submit("text_generation", str(i)): str(i) for i in range(200)}
    seen = [future.result().text_output for future in
            concurrent.futures.as_completed(futures, timeout=WAIT_S)]
    assert sorted(seen) == sorted(futures.values())


def test_cancelling_a_queued_task_drops_it_and_leaves_the_others():
    with idlewick.Scheduler(owner_policy=None) as s:
        s.core.stop()  # tasks stay queued until the core runs again
        doomed = s.submit("text_generation", "doomed")
        kept = s.submit("text_generation", "kept")
        assert doomed.cancel() and doomed.cancelled()
        s.core.start()
        assert kept.result(WAIT_S).text_output == "kept"
        with pytest.raises(concurrent.futures.CancelledError):
            doomed.result(0)
        # Its device drops it when it meets it, which may be after `kept` ran
        # elsewhere: leaving the block waits for futures, and its is done.
        assert wait_until(lambda: sum(r.cancelled_count for r in s.telemetry().values()) == 1)
    # The device never ran it, and nothing of it was left behind.
    assert sum(completed(s.core).values()) == 1
    assert s.core.try_get_result(1) is None
    assert s.pending_count == 0
    # A future whose result has arrived can no longer be cancelled.
    assert not kept.cancel()


# --- a thread blocked in result() completes its own future --------------------------

def test_back_to_back_results_each_get_their_own_task(sched):
    called = []
    for i in range(2_000):
        future = sched.submit("text_generation", str(i))
        if i % 2:
            future.add_done_callback(called.append)
        assert future.result(WAIT_S).text_output == str(i)
    assert len(called) == 1_000 and len(set(map(id, called))) == 1_000
    assert sched.pending_count == 0


def test_back_to_back_awaits_each_get_their_own_task(sched):
    # Most of these are done by the time run() looks, and are taken at once.
    async def main() -> list[int]:
        ids = []
        for i in range(2_000):
            result = await sched.run("text_generation", str(i))
            assert result.text_output == str(i)
            ids.append(result.id)
        return ids

    assert sorted(asyncio.run(main())) == list(range(1, 2_001))
    assert sched.pending_count == 0


def test_a_result_that_times_out_still_arrives_later(sched):
    sched.core.stop()  # the task stays queued
    future = sched.submit("text_generation", "late")
    with pytest.raises(concurrent.futures.TimeoutError):
        future.result(0.05)
    sched.core.start()
    assert future.result(WAIT_S).text_output == "late"
    assert sched.pending_count == 0


def test_threads_blocked_on_one_future_all_get_its_result(sched):
    sched.core.stop()
    future = sched.submit("text_generation", "shared")
    results: list[idlewick.Result] = []
    threads = [threading.Thread(target=lambda: results.append(future.result(WAIT_S)))
               for _ in range(4)]
    for thread in threads:
        thread.start()
    sched.core.start()
    for thread in threads:
        thread.join(WAIT_S)
    assert len(results) == 4 and all(r is results[0] for r in results)
    assert results[0].text_output == "shared"


def test_closing_releases_a_thread_blocked_in_result():
    s = idlewick.Scheduler().start()
    s.core.stop()
    future = s.submit("text_generation", "never")
    outcome: list[BaseException] = []

    def wait() -> None:
        try:
            future.result(WAIT_S)
        except BaseException as error:  # noqa: BLE001 - the test inspects it
            outcome.append(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    s.close(wait=False)
    waiter.join(WAIT_S)
    assert not waiter.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], concurrent.futures.CancelledError)


def test_ctrl_c_in_result_leaves_the_future_to_complete(sched):
    sched.core.stop()
    future = sched.submit("text_generation", "interrupted")
    timer = threading.Timer(0.1, _thread.interrupt_main)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        future.result(WAIT_S)
    timer.join()
    sched.core.start()
    assert future.result(WAIT_S).text_output == "interrupted"
    assert sched.pending_count == 0


# --- life cycle -------------------------------------------------------------------

def test_leaving_the_block_waits_for_submitted_tasks():
    with idlewick.Scheduler() as s:
        futures = [s.submit("embedding", str(i)) for i in range(5_000)]
    assert not s.running and s.closed
    assert all(f.done() and not f.cancelled() for f in futures)
    assert not completer_threads()


def test_an_exception_in_the_block_stops_and_cancels_what_is_pending():
    with pytest.raises(ZeroDivisionError):
        with idlewick.Scheduler() as s:
            s.core.stop()  # hold the tasks back so that some are surely pending
            pending = [s.submit("text_generation", str(i)) for i in range(10)]
            1 / 0
    assert not s.running and s.closed
    assert all(f.cancelled() for f in pending)
    assert not completer_threads()
    with pytest.raises(idlewick.SchedulerClosed):
        s.submit("text_generation")
    with pytest.raises(idlewick.SchedulerClosed):
        s.start()


def test_close_is_idempotent_and_an_abandoned_scheduler_is_closed():
    s = idlewick.Scheduler().start()
    s.close()
    s.close()
    abandoned = idlewick.Scheduler().start()
    assert len(completer_threads()) == 1
    del abandoned
    import gc

    gc.collect()
    assert not completer_threads()


@pytest.mark.parametrize("pending", ["none", "futures", "awaits"])
def test_interpreter_exits_with_a_scheduler_left_open(pending):
    child = run_python(f"""
        import asyncio, idlewick
        s = idlewick.Scheduler().start()
        assert s.submit("text_generation", "x").result(30).ok
        if {pending!r} != "none":
            s.core.stop()  # what is submitted now stays pending
        if {pending!r} == "futures":
            futures = [s.submit("embedding") for _ in range(10)]
        if {pending!r} == "awaits":
            loop = asyncio.new_event_loop()
            tasks = [loop.create_task(s.run("embedding")) for _ in range(10)]
            loop.run_until_complete(asyncio.sleep(0))
        print("leaving")
    """)
    assert (child.returncode, child.stdout) == (0, "leaving\n"), child.stderr


def test_a_done_callback_may_close_the_scheduler():
    s = idlewick.Scheduler().start()
    closed = threading.Event()

    def close(_: object) -> None:
        s.close()
        closed.set()

    s.submit("text_generation", "last").add_done_callback(close)
    assert closed.wait(WAIT_S)
    assert s.closed and not s.running


# --- asyncio ----------------------------------------------------------------------

def test_concurrent_awaits_get_their_own_results_without_a_thread_each(sched):
    count = 3_000
    threads_seen: list[int] = []

    async def main() -> list[idlewick.Result]:
        tasks = [asyncio.ensure_future(sched.run(KINDS[i % 3], f"a{i}")) for i in range(count)]
        await asyncio.sleep(0)  # every task has been submitted
        threads_seen.append(threading.active_count())
        return await asyncio.wait_for(asyncio.gather(*tasks), WAIT_S)

    before = threading.active_count()
    results = asyncio.run(main())
    assert [r.text_output for r in results] == [f"a{i}" for i in range(count)]
    assert threads_seen == [before]


def test_a_cancelled_await_drops_its_result(sched):
    async def main() -> str:
        sched.core.stop()
        doomed = asyncio.ensure_future(sched.run("text_generation", "doomed"))
        await asyncio.sleep(0)
        doomed.cancel()
        sched.core.start()
        with pytest.raises(asyncio.CancelledError):
            await doomed
        return (await sched.run("text_generation", "next")).text_output

    assert asyncio.run(main()) == "next"
    # "next" may have run on another device and returned before the doomed
    # task's result was dropped: closing waits for the completer to finish.
    sched.close()
    assert sched.core.try_get_result(1) is None


def test_a_loop_that_closes_with_pending_awaits_neither_hangs_nor_leaks():
    s = idlewick.Scheduler().start()
    s.core.stop()  # the awaits stay pending while their loop goes away
    loop = asyncio.new_event_loop()
    tasks = [loop.create_task(s.run("text_generation", str(i))) for i in range(100)]
    loop.run_until_complete(asyncio.sleep(0))
    assert s.pending_count == 100
    for task in tasks:
        task.cancel()
    loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
    loop.close()
    s.core.start()  # results arrive for a loop that is gone
    s.close()
    assert s.pending_count == 0
    assert not completer_threads()

    # asyncio.run returning while awaits of another loop are pending.
    with idlewick.Scheduler() as s2:
        s2.core.stop()

        async def leave_early() -> None:
            asyncio.ensure_future(s2.run("text_generation", "orphan"))
            await asyncio.sleep(0)

        asyncio.run(leave_early())
        s2.core.start()
    assert s2.pending_count == 0 and not completer_threads()


# --- sessions ---------------------------------------------------------------------

def degrade(s: idlewick.Scheduler, device: str) -> None:
    s.core.debug_mark_degraded(device, True)


def refuse_text(s: idlewick.Scheduler, device: str) -> None:
    s.core.debug_set_backend_supports_kind(device, "text_generation", False)


def fail_once(s: idlewick.Scheduler, device: str) -> None:
    s.core.debug_force_backend_failure(device, True)


@pytest.mark.parametrize(
    ("make_ineligible", "reason", "turns_to_move"),
    [
        (degrade, "degraded", 1),  # seen before the turn is sent
        (refuse_text, "does not accept text_generation", 1),  # seen when it comes back
        (fail_once, "degraded", 2),  # the failing turn degrades it; the next moves
    ],
    ids=["degraded", "refuses-kind", "backend-fails"],
)
def test_session_stays_on_its_device_and_moves_visibly(
        sched, make_ineligible: Callable[[idlewick.Scheduler, str], None], reason, turns_to_move):
    chat = sched.session()
    assert chat.device is None and chat.moves == []
    home = sched.select_device("text_generation")
    for turn in range(4):
        before = completed(sched.core)
        assert chat.submit("text_generation", f"turn {turn}").result(WAIT_S).ok
        assert device_that_ran(sched.core, before) == home == chat.device
    make_ineligible(sched, home)
    for turn in range(turns_to_move):
        chat.submit("text_generation", f"after {turn}").result(WAIT_S)
    assert chat.device != home
    assert chat.moves == [idlewick.Move(home, chat.device, reason)]
    new_home = chat.device
    before = completed(sched.core)
    assert chat.submit("text_generation", "settled").result(WAIT_S).ok
    assert device_that_ran(sched.core, before) == new_home
    assert len(chat.moves) == 1


def test_session_run_in_asyncio(sched):
    chat = sched.session()

    async def main() -> list[str]:
        replies = []
        for text in ("hello", "again"):
            replies.append((await chat.run("text_generation", text)).text_output)
        return replies

    assert asyncio.run(main()) == ["hello", "again"]
    assert chat.device in DEVICES and chat.moves == []


def test_telemetry_and_selection_are_typed(sched):
    sched.submit("text_generation", "x", device="dgpu").result(WAIT_S)
    telemetry = sched.telemetry()
    assert list(telemetry) == list(DEVICES)
    assert telemetry["dgpu"].completed_count == 1 and telemetry["dgpu"].registered
    assert sched.select_device("embedding") in DEVICES


# --- the native completion queue underneath ---------------------------------------

def test_take_completed_hands_out_stored_ids_with_their_device(running):
    running.enable_completion_queue()
    ids = {running.enqueue_task_on_device(device, "embedding"): device for device in DEVICES}
    taken: list[tuple[int, str]] = []
    while len(taken) < len(ids):
        batch = running.take_completed(20_000)
        assert batch, "no completion within the time-out"
        taken.extend(batch)
    assert sorted(taken) == sorted(ids.items())
    for task_id in ids:  # published only once stored
        assert running.try_get_result(task_id) is not None
    assert running.take_completed(0) == []
    running.close_completion_queue()
    assert running.take_completed(-1) == []  # closed: returns at once
    running.enable_completion_queue()  # reopened: waits again
    assert running.take_completed(50) == []


def test_completion_queue_is_off_by_default(running):
    # One worker runs the three in order, so the first one's completion was
    # offered (and dropped) before the second even started.
    first, second = (running.enqueue_task_on_device("cpu", "embedding") for _ in range(2))
    assert running.wait_for_result(second, 20_000) is not None
    running.enable_completion_queue()
    third = running.enqueue_task_on_device("cpu", "embedding")
    taken: list[int] = []
    while third not in taken:
        batch = running.take_completed(20_000)
        assert batch, "no completion within the time-out"
        taken.extend(task_id for task_id, _ in batch)
    assert first not in taken


class _Fields:
    """A class whose instances keep their attributes in a __dict__."""


class _Slotted:
    __slots__ = ("id",)


@pytest.mark.parametrize("result_type", [None, _Fields])
def test_claim_when_stored_claims_once_and_leaves_nothing_to_take(running, result_type):
    running.enable_completion_queue()
    task_id = running.enqueue_task("text_generation", "mine")
    claimed = running.claim_when_stored(task_id, 20_000, result_type)
    assert claimed is not None
    fields = claimed if result_type is None else vars(claimed)
    assert isinstance(claimed, dict if result_type is None else _Fields)
    assert (fields["id"], fields["text_output"]) == (task_id, "mine")
    assert running.try_get_result(task_id) is None  # claimed once
    assert running.take_completed(50) == []  # its caller completed it


def test_claim_when_stored_refuses_a_class_without_a_dict_and_keeps_the_result(running):
    running.enable_completion_queue()
    task_id = running.enqueue_task("text_generation", "kept")
    with pytest.raises(TypeError, match="__dict__"):
        running.claim_when_stored(task_id, 20_000, _Slotted)
    assert running.wait_for_result(task_id, 20_000)["text_output"] == "kept"


@pytest.mark.parametrize("look", ["watch", "check"])
def test_a_result_seen_stored_is_not_handed_to_the_consumer(running, look):
    running.enable_completion_queue()
    task_id = running.enqueue_task("text_generation", "seen")
    deadline = time.monotonic() + WAIT_S
    seen = False
    while not seen and time.monotonic() < deadline:
        seen = (running.watch_until_stored(task_id) if look == "watch"
                else running.wait_until_stored(task_id, 0))
    assert seen
    assert running.take_completed(50) == []
    assert running.try_get_result(task_id)["text_output"] == "seen"
