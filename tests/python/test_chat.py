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
from collections.abc import Callable, Iterator
from typing import Any, NamedTuple

import pytest

import idlewick
from helpers import wait_until

WAIT_S = 30.0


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


# --- chat turns in order ----------------------------------------------------------------
#
# The core is stopped while the turns are sent: the first stays queued, so the
# others are sent while it is out, however fast the echo answers.

@pytest.fixture
def loop() -> Iterator[asyncio.AbstractEventLoop]:
    """An event loop in a thread of its own: awaited turns wait there while
    the test thread sends more."""
    running = asyncio.new_event_loop()
    thread = threading.Thread(target=running.run_forever, daemon=True)
    thread.start()
    yield running
    running.call_soon_threadsafe(running.stop)
    thread.join(WAIT_S)
    running.close()


def settled(loop: asyncio.AbstractEventLoop) -> None:
    """Returns once what was handed to `loop` before has taken its first step."""
    asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop).result(WAIT_S)


def asend(chat: idlewick.Session, message: str, loop: asyncio.AbstractEventLoop,
          **settings: Any) -> concurrent.futures.Future[idlewick.Result]:
    future = asyncio.run_coroutine_threadsafe(chat.asend(message, **settings), loop)
    settled(loop)  # its coroutine has sent the turn
    return future


def streamed(stream: idlewick.Stream) -> idlewick.Result:
    pieces = "".join(stream)
    result = stream.result(WAIT_S)
    assert pieces == result.text_output
    return result


class Way(NamedTuple):
    """How a test sends a chat turn, and reads its answer."""

    send: Callable[..., Any]  # (chat, message, loop, **settings) -> handle
    answer: Callable[[Any], idlewick.Result]


WAYS = {
    "send": Way(lambda chat, m, loop, **kw: chat.send(m, **kw), lambda f: f.result(WAIT_S)),
    "stream": Way(lambda chat, m, loop, **kw: chat.stream(m, **kw), streamed),
    "asend": Way(asend, lambda f: f.result(WAIT_S)),
}


def seen(s: idlewick.Scheduler, history: list[tuple[str, str]], messages: list[str],
         ) -> tuple[list[str], list[tuple[str, str]]]:
    """The prompt of each message sent after the one before was answered, and
    the history after the last (the echo answers with its prompt)."""
    prompts = []
    for message in messages:
        history = [*history, ("user", message)]
        prompts.append(s.core.format_chat(history, True))
        history = [*history, ("assistant", prompts[-1])]
    return prompts, history


def queued(s: idlewick.Scheduler) -> int:
    return sum(d.queue_depth for d in s.telemetry().values())


@pytest.mark.parametrize("ways", [("send",) * 3, ("stream",) * 3, ("asend",) * 3,
                                  ("asend", "stream", "send")],
                         ids=["send", "stream", "asend", "mixed"])
def test_turns_sent_at_once_go_out_in_order_each_with_every_earlier_answer(sched, loop, ways):
    chat = sched.session(system="Be brief.")
    messages = ["one", "two", "three"]
    sched.core.stop()
    turns = [(WAYS[way], WAYS[way].send(chat, m, loop)) for way, m in zip(ways, messages)]
    assert queued(sched) == 1  # the others wait in the session
    if ways[1] == "send":
        assert turns[1][1].held_reason == "waiting for the session's previous turn"
    sched.core.start()
    prompts, history = seen(sched, [("system", "Be brief.")], messages)
    assert [way.answer(turn).text_output for way, turn in turns] == prompts
    assert chat.history == history


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("ending", ["cancelled", "past its deadline"])
def test_a_turn_that_ends_while_it_waits_never_goes_out_and_the_next_one_does(
        sched, loop, way, ending):
    chat = sched.session()
    sched.core.stop()
    first = way.send(chat, "one", loop)
    if ending == "cancelled":
        middle = way.send(chat, "two", loop)
        assert middle.cancel()
        settled(loop)
        with pytest.raises(concurrent.futures.CancelledError):
            way.answer(middle)
    else:
        middle = way.send(chat, "two", loop, deadline_s=0.05)
        failed = way.answer(middle)  # at its deadline, though the turn ahead stays queued
        assert not failed.ok and failed.error_message.startswith("deadline exceeded")
        assert not first.done()
    last = way.send(chat, "three", loop)
    sched.core.start()
    prompts, history = seen(sched, [], ["one", "three"])
    assert [way.answer(first).text_output, way.answer(last).text_output] == prompts
    assert chat.history == history
    assert wait_until(lambda: total(sched, "completed_count") == 2)
    assert total(sched, "failed_count") == 0  # the middle turn never reached a device


def test_a_waiting_turns_deadline_counts_from_send_after_it_goes_out_too(sched):
    chat = sched.session()
    sched.core.stop()
    first = chat.send("one")
    second = chat.send("two", deadline_s=1.0)
    threading.Event().wait(0.6)
    assert first.cancel()  # the second goes out, to the stopped core, with what is left
    assert second.held_reason is None
    threading.Event().wait(0.6)  # past its deadline; not a whole second since it went out
    sched.core.start()
    failed = second.result(WAIT_S)
    assert not failed.ok and failed.error_message.startswith("deadline exceeded")
    assert chat.history == []


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("closing", ["session", "scheduler"])
def test_closing_ends_the_turns_still_waiting(loop, way, closing):
    with idlewick.Scheduler(owner_policy=None) as s:
        s.core.stop()
        chat = s.session()
        first = chat.send("out")
        waiting = way.send(chat, "waits", loop)
        if closing == "session":
            chat.close()
            s.core.start()
            assert first.result(WAIT_S).ok  # the turn out completes
        else:
            s.close(wait=False)
        with pytest.raises(concurrent.futures.CancelledError) as raised:
            way.answer(waiting)
        assert isinstance(raised.value, RuntimeError)
        assert f"the {closing} was closed before the" in str(raised.value)
        if closing == "scheduler":
            assert isinstance(raised.value, idlewick.SchedulerClosed)
        assert chat.history == ([("user", "out"), ("assistant", "user: out\nassistant: ")]
                                if closing == "session" else [])


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
def test_leaving_with_waits_for_the_turns_waiting_in_a_session(loop, way):
    with idlewick.Scheduler(owner_policy=None) as s:
        s.core.stop()
        chat = s.session()
        first = chat.send("one")
        second = way.send(chat, "two", loop)
        third = chat.send("three")
        assert s.pending_count == 3  # one queued, two waiting in the session
        s.core.start()
    prompts, history = seen(s, [], ["one", "two", "three"])
    assert [first.result(0).text_output, way.answer(second).text_output,
            third.result(0).text_output] == prompts
    assert chat.history == history and s.pending_count == 0


def test_a_conversation_turn_takes_its_place_in_the_order(sched):
    chat = sched.session()
    sched.core.stop()
    first = chat.send("one")
    kept = chat.stream_conversation([("user", "other")])
    last = chat.send("two")
    sched.core.start()
    assert first.result(WAIT_S).text_output == sched.core.format_chat([("user", "one")], True)
    prompts, history = seen(sched, [], ["other", "two"])
    assert [streamed(kept).text_output, last.result(WAIT_S).text_output] == prompts
    assert chat.history == history


def test_a_done_callback_on_the_completer_thread_may_wait_for_a_later_turn(sched):
    # The completer runs the callback, and so cannot send the second turn
    # itself unless the wait does.
    chat = sched.session()
    sched.core.stop()
    first, _, third = (chat.send(m) for m in ("one", "two", "three"))
    answers: list[bool] = []
    called = threading.Event()

    def wait_for_third(_: object) -> None:
        try:
            answers.append(third.result(WAIT_S).ok)
        finally:
            called.set()

    first.add_done_callback(wait_for_third)
    sched.core.start()
    assert called.wait(WAIT_S * 2) and answers == [True]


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
    with idlewick.Scheduler(max_queued=2, owner_policy=None) as s:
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
