"""The raw module's task controls: enqueue with options, cancel_task,
take_pieces and the pieces entries of take_completed, QueueFull, readmit,
the device counts and the chat helpers of the echo build."""

import time

import numpy
import pytest

import _idlewick_core as core
from helpers import CLAIM_TIMEOUT_MS, DEVICES, claim

NO_BACKEND_STATS = {"prompt_tokens_decoded": 0, "prompt_tokens_reused": 0, "sessions": 0,
                    "evictions": 0, "peak_together": 0}


def entries_until_result(sched, task_id: int) -> list:
    """Every completion entry until the result entry of `task_id` (included)."""
    seen = []
    deadline = time.monotonic() + CLAIM_TIMEOUT_MS / 1000
    while time.monotonic() < deadline:
        for entry in sched.take_completed(CLAIM_TIMEOUT_MS):
            seen.append(entry)
            if entry[0] == task_id and entry[1] is not None:
                return seen
    pytest.fail(f"no result entry for task {task_id}: {seen}")


def counts(sched) -> dict:
    return sched.get_device_counts()


def test_enqueue_carries_settings_the_echo_build_ignores(running):
    first = running.enqueue("text_generation", "plain")
    second = running.enqueue("embedding", "with settings", device="igpu", session="chat-1",
                             max_new_tokens=5, temperature=0.5, top_k=3, top_p=0.5, seed=9)
    assert (first, second) == (1, 2)
    assert claim(running, first)["text_output"] == "plain"
    assert claim(running, second)["text_output"] == "with settings"


def test_enqueue_borrows_the_numeric_payload_and_updates_the_probes(running):
    payload = numpy.arange(4, dtype=numpy.float32)
    before = running.debug_zero_copy_enqueue_count()
    task_id = running.enqueue("embedding", numeric_input=payload, device="cpu")
    assert running.debug_zero_copy_enqueue_count() == before + 1
    assert running.debug_last_numeric_input_ptr() == payload.__array_interface__["data"][0]
    assert claim(running, task_id)["numeric_output"].tolist() == [0.0, 1.0, 2.0, 3.0]


def test_pinned_enqueue_is_served_by_its_device(running):
    running.enable_completion_queue()
    task_id = running.enqueue("text_generation", "where", device="dgpu")
    assert entries_until_result(running, task_id)[-1] == (task_id, "dgpu")


@pytest.mark.parametrize("kwargs, message", [
    ({"kind": "summarize"}, "kind must be"),
    ({"kind": "embedding", "device": "gpu"}, "device must be"),
    ({"kind": "embedding", "deadline_ms": -1}, "deadline_ms must be 0"),
], ids=["kind", "device", "deadline"])
def test_refused_enqueue_draws_no_id(stopped, kwargs, message):
    with pytest.raises(ValueError, match=message):
        stopped.enqueue(**kwargs)
    assert stopped.enqueue("embedding") == 1


def test_cancelled_queued_task_never_runs_and_is_never_published(stopped):
    stopped.enable_completion_queue()
    cancelled = stopped.enqueue("text_generation", "never", device="cpu")
    kept = stopped.enqueue("text_generation", "kept", device="cpu")
    assert stopped.cancel_task(cancelled) is True
    assert stopped.cancel_task(cancelled) is True  # still cancelled, counted once
    stopped.start()
    entries = entries_until_result(stopped, kept)
    assert all(task_id != cancelled for task_id, _ in entries)
    assert claim(stopped, kept)["text_output"] == "kept"
    assert stopped.try_get_result(cancelled) is None
    assert counts(stopped)["cpu"] == {"cancelled_count": 1, "rejected_count": 0}
    cpu = stopped.get_telemetry()["cpu"]
    assert (cpu["completed_count"], cpu["failed_count"], cpu["queue_depth"]) == (1, 0, 0)


def test_cancel_after_the_result_is_stored_returns_false_and_leaves_it(running):
    running.enable_completion_queue()
    task_id = running.enqueue("embedding", "stored")
    assert running.wait_until_stored(task_id, CLAIM_TIMEOUT_MS)
    assert running.cancel_task(task_id) is False
    assert claim(running, task_id)["text_output"] == "stored"
    assert running.cancel_task(task_id) is False  # claimed: nothing to cancel
    assert running.cancel_task(10**6) is False  # never issued
    assert all(c["cancelled_count"] == 0 for c in counts(running).values())


def test_stream_pieces_come_before_the_result_and_join_to_its_text(running):
    running.enable_completion_queue()
    text = "stream \u00e9\u4e2d\U0001f600"
    task_id = running.enqueue("text_generation", text, stream=True)
    entries = entries_until_result(running, task_id)
    assert entries[0] == (task_id, None)  # pieces ready, before the result
    assert entries[-1][0] == task_id and entries[-1][1] in DEVICES
    assert running.take_pieces(task_id) == text
    assert running.take_pieces(task_id) == ""  # handed out once
    assert running.claim_result(task_id)["text_output"] == text
    assert running.take_pieces(task_id) == ""


def test_task_without_stream_has_no_pieces(running):
    running.enable_completion_queue()
    task_id = running.enqueue("text_generation", "quiet")
    assert all(device is not None for _, device in entries_until_result(running, task_id))
    assert running.take_pieces(task_id) == ""


def test_task_still_queued_at_its_deadline_fails_without_degrading(stopped):
    task_id = stopped.enqueue("text_generation", "late", device="cpu", deadline_ms=1)
    time.sleep(0.01)  # the clock passes the deadline while the task waits
    stopped.start()
    result = claim(stopped, task_id)
    assert result["status"] == "failed"
    assert result["error_message"].startswith("deadline exceeded: the task waited ")
    assert result["text_output"] == ""
    assert counts(stopped)["cpu"] == {"cancelled_count": 0, "rejected_count": 1}
    cpu = stopped.get_telemetry()["cpu"]
    assert (cpu["failed_count"], cpu["degraded"]) == (1, False)
    # A deadline far away changes nothing.
    assert claim(stopped, stopped.enqueue("embedding", "in time", deadline_ms=60_000))[
        "status"] == "ok"


def test_queue_full_refuses_before_drawing_an_id(stopped):
    assert stopped.max_queued == 0
    stopped.set_max_queued(2)
    assert stopped.max_queued == 2
    with pytest.raises(AttributeError):
        stopped.max_queued = 3
    assert [stopped.enqueue("embedding", device="cpu") for _ in range(2)] == [1, 2]
    with pytest.raises(core.QueueFull, match="queue full: device 'cpu'") as refused:
        stopped.enqueue("embedding", device="cpu")
    assert isinstance(refused.value, RuntimeError)
    # Routed work meets the limit of the device routing picks.
    for device in ("igpu", "dgpu"):
        stopped.debug_set_backend_supports_kind(device, "text_generation", False)
    with pytest.raises(core.QueueFull):
        stopped.enqueue("text_generation")
    assert stopped.get_telemetry()["cpu"]["queue_depth"] == 2
    assert stopped.enqueue("embedding", device="igpu") == 3  # no id was used up
    stopped.set_max_queued(0)
    assert stopped.enqueue("embedding", device="cpu") == 4


def test_readmit_clears_a_degraded_device(running):
    running.debug_force_backend_failure("cpu", True)
    assert claim(running, running.enqueue("embedding", device="cpu"))["status"] == "failed"
    running.debug_force_backend_failure("cpu", False)
    assert running.get_telemetry()["cpu"]["degraded"] is True
    assert running.readmit("cpu") is True
    assert running.get_telemetry()["cpu"]["degraded"] is False
    with pytest.raises(ValueError, match="device must be"):
        running.readmit("gpu")


def test_device_counts_and_backend_stats_name_every_device(stopped):
    assert counts(stopped) == {d: {"cancelled_count": 0, "rejected_count": 0} for d in DEVICES}
    assert list(counts(stopped)["cpu"]) == ["cancelled_count", "rejected_count"]
    assert stopped.backend_stats() == {d: NO_BACKEND_STATS for d in DEVICES}
    # The telemetry dictionaries keep exactly their keys.
    assert list(stopped.get_telemetry()["cpu"]) == [
        "device", "registered", "degraded", "utilization_pct", "queue_depth",
        "historical_latency_ms", "completed_count", "failed_count"]


@pytest.mark.parametrize("messages, add_assistant, prompt", [
    ([("system", "Be brief."), ("user", "Hi")], True, "system: Be brief.\nuser: Hi\nassistant: "),
    ([("user", "Hi"), ("assistant", "Hello")], False, "user: Hi\nassistant: Hello\n"),
    ([], True, "assistant: "),
], ids=["opens-the-answer", "closed", "empty"])
def test_echo_chat_format_is_a_plain_join(stopped, messages, add_assistant, prompt):
    assert stopped.format_chat(messages, add_assistant) == prompt


def test_drop_session_of_the_echo_build_does_nothing(stopped):
    assert stopped.drop_session("never seen") is None
