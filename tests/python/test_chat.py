"""Chats, streams, cancellation, deadlines and limits on the echo build.

The echo backend answers with the prompt it was given, so a chat turn's
answer is the formatted conversation: enough to check what the package
sends, keeps and streams without a model.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import gc
import threading
from collections.abc import Iterator

import pytest

import idlewick
from helpers import wait_until

WAIT_S = 30.0


@pytest.fixture
def sched() -> Iterator[idlewick.Scheduler]:
    with idlewick.Scheduler() as s:
        yield s


def counts(s: idlewick.Scheduler) -> dict[str, tuple[int, int, int]]:
    return {d: (r.completed_count, r.failed_count, r.cancelled_count)
            for d, r in s.telemetry().items()}


def total(s: idlewick.Scheduler, field: str) -> int:
    return sum(getattr(r, field) for r in s.telemetry().values())


# --- chats -----------------------------------------------------------------------------

def test_a_chat_sends_the_whole_conversation_and_keeps_its_history(sched):
    with sched.session(system="Be brief.") as chat:
        first = chat.send("hello").result(WAIT_S)
        assert first.ok and first.device == chat.device
        second = chat.send("and then?").result(WAIT_S)
    expected = sched.core.format_chat(
        [("system", "Be brief."), ("user", "hello"), ("assistant", first.text_output),
         ("user", "and then?")], True)
    assert second.text_output == expected  # the echo answers with its prompt
    assert chat.history == [("system", "Be brief."), ("user", "hello"),
                            ("assistant", first.text_output), ("user", "and then?"),
                            ("assistant", second.text_output)]


def test_a_closed_chat_refuses_more_turns(sched):
    chat = sched.session()
    chat.close()
    chat.close()  # idempotent
    with pytest.raises(RuntimeError, match="closed"):
        chat.send("hi")


def test_asend_and_astream_in_asyncio(sched):
    async def talk() -> tuple[idlewick.Result, list[str], idlewick.Stream]:
        chat = sched.session()
        first = await chat.asend("one")
        stream = chat.astream("two")
        pieces = [piece async for piece in stream]
        return first, pieces, stream

    first, pieces, stream = asyncio.run(talk())
    assert first.ok
    assert "".join(pieces) == stream.result(0).text_output


# --- streams ---------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["plain", "héllo wörld ✓ 🙂", ""], ids=["ascii", "utf8", "empty"])
def test_a_stream_joins_to_its_result(sched, text):
    stream = sched.stream("text_generation", text)
    pieces = list(stream)
    result = stream.result(WAIT_S)
    assert "".join(pieces) == result.text_output == text
    assert all(pieces)  # no empty piece


def test_a_stream_dropped_before_it_runs_cancels_its_task(sched):
    sched.core.stop()  # the task stays queued
    before = counts(sched)
    stream = sched.stream("text_generation", "never")
    del stream
    gc.collect()
    sched.core.start()
    assert wait_until(lambda: total(sched, "cancelled_count") == 1)
    after = counts(sched)
    assert [a[0] for a in after.values()] == [b[0] for b in before.values()]  # never ran
    assert sched.pending_count == 0


# --- cancellation ----------------------------------------------------------------------

def test_cancelling_a_queued_future_means_its_task_never_runs(sched):
    sched.core.stop()
    before = total(sched, "completed_count")
    future = sched.submit("embedding", "never")
    assert future.cancel() and future.cancelled()
    sched.core.start()
    assert sched.submit("embedding", "after").result(WAIT_S).ok
    assert wait_until(lambda: total(sched, "cancelled_count") == 1)
    assert total(sched, "completed_count") == before + 1
    assert sched.pending_count == 0


def test_cancelling_an_await_cancels_its_task(sched):
    sched.core.stop()

    async def give_up() -> None:
        task = asyncio.ensure_future(sched.run("embedding", "never"))
        await asyncio.sleep(0)  # let it queue
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(give_up())
    sched.core.start()
    assert wait_until(lambda: total(sched, "cancelled_count") == 1)
    assert sched.pending_count == 0


def test_cancelling_releases_the_thread_blocked_in_result(sched):
    # The main thread waits in the core in slices (it runs signal handlers
    # between them); another thread cancels once it is waiting there.
    sched.core.stop()
    future = sched.submit("embedding", "held")

    def cancel_when_waited_for() -> None:
        assert wait_until(lambda: "_claimer" in future.__dict__)
        future.cancel()

    canceller = threading.Thread(target=cancel_when_waited_for, daemon=True)
    canceller.start()
    with pytest.raises(concurrent.futures.CancelledError):
        future.result(WAIT_S * 4)
    canceller.join(WAIT_S)
    sched.core.start()
    assert wait_until(lambda: total(sched, "cancelled_count") == 1)


def test_cancel_after_the_result_is_stored_changes_nothing(sched):
    future = sched.submit("embedding", "done")
    assert future.result(WAIT_S).ok
    assert not future.cancel()
    assert total(sched, "cancelled_count") == 0


# --- deadlines and limits ----------------------------------------------------------------

def test_a_task_past_its_deadline_in_the_queue_fails_without_running(sched):
    sched.core.stop()
    future = sched.submit("embedding", "late", deadline_s=0.001)
    threading.Event().wait(0.05)  # well past the deadline
    completed = total(sched, "completed_count")
    sched.core.start()
    result = future.result(WAIT_S)
    assert not result.ok and result.error_message.startswith("deadline exceeded")
    assert total(sched, "completed_count") == completed
    assert not any(r.degraded for r in sched.telemetry().values())


def test_a_full_queue_refuses_at_once_and_queues_nothing():
    with idlewick.Scheduler(max_queued=2) as s:
        s.core.stop()
        queued = [s.submit("embedding", str(n), device="cpu") for n in range(2)]
        depth = s.telemetry()["cpu"].queue_depth
        with pytest.raises(idlewick.QueueFull):
            s.submit("embedding", "one too many", device="cpu")
        with pytest.raises(RuntimeError):  # QueueFull is a RuntimeError
            s.submit("embedding", "one too many", device="cpu")
        assert s.telemetry()["cpu"].queue_depth == depth == 2
        assert s.pending_count == 2
        s.core.start()
        ids = [f.result(WAIT_S).id for f in queued]
        # The refusals drew no id.
        assert s.submit("embedding", "next").result(WAIT_S).id == max(ids) + 1


@pytest.mark.parametrize(("settings", "error"), [
    ({"max_new_tokens": 0}, ValueError),
    ({"temperature": -1.0}, ValueError),
    ({"temperature": float("nan")}, ValueError),
    ({"top_k": -1}, ValueError),
    ({"top_p": 0.0}, ValueError),
    ({"top_p": 1.5}, ValueError),
    ({"seed": 2**32}, ValueError),
    ({"max_new_tokens": 1.5}, TypeError),
    ({"deadline_s": 0}, ValueError),
], ids=lambda v: str(v) if not isinstance(v, type) else v.__name__)
def test_bad_settings_raise_before_anything_is_queued(sched, settings, error):
    with pytest.raises(error):
        sched.submit("text_generation", "x", **settings)
    with pytest.raises(error):
        sched.session().send("x", **settings)
    assert sched.pending_count == 0


def test_scheduler_defaults_are_checked():
    with pytest.raises(ValueError):
        idlewick.Scheduler(top_p=2.0)
    with pytest.raises(ValueError):
        idlewick.Scheduler(max_queued=0)


def test_a_degraded_device_is_readmitted(sched):
    sched.core.debug_mark_degraded("igpu", True)
    assert sched.telemetry()["igpu"].degraded
    sched.readmit("igpu")
    assert not sched.telemetry()["igpu"].degraded
