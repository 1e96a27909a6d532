"""Why a task failed, as a code, and tasks of any kind in the interactive lane.

The code is set where the failure is decided and reaches a Result the
binding builds (`result_type`) as `error_code`; the result dictionaries keep
their keys. The echo build decides two failures itself (a forced backend
failure, a deadline); those of the real backends are in tests/python_real
and the backends' C++ tests.
"""

import typing

import pytest

import _idlewick_core as core
import idlewick
from helpers import CLAIM_TIMEOUT_MS, claim
from idlewick._result import ErrorCode

RESULT_KEYS = ["id", "status", "text_output", "numeric_output", "error_message", "latency_ms",
               "first_token_latency_ms", "tokens_generated", "image_width", "image_height"]


def test_the_package_names_every_code_the_core_sets():
    assert list(typing.get_args(ErrorCode)) == core.error_codes()
    assert "error_code" in (idlewick.Result.__doc__ or "")
    for code in core.error_codes():
        assert f'"{code}"' in (idlewick.Result.__doc__ or ""), code


def forced_failure(s: core.Scheduler) -> int:
    s.debug_force_backend_failure("cpu", True)
    return s.enqueue("embedding", "x", device="cpu")


def queued_past_its_deadline(s: core.Scheduler) -> int:
    # Paused, the device never takes the task: its deadline fails it in the queue.
    s.pause("cpu")
    return s.enqueue("embedding", "x", device="cpu", deadline_ms=20)


def served(s: core.Scheduler) -> int:
    return s.enqueue("embedding", "x", device="cpu")


@pytest.mark.parametrize(("make", "status", "code"), [
    (forced_failure, "failed", "device_failed"),
    (queued_past_its_deadline, "failed", "deadline_exceeded"),
    (served, "ok", None),
], ids=["forced_failure", "deadline", "success"])
@pytest.mark.parametrize("claim_with", ["claim_when_stored", "claim_result"])
def test_a_claimed_result_type_carries_the_code_beside_the_device(running, make, status, code,
                                                                  claim_with):
    running.enable_completion_queue()
    task_id = make(running)
    assert running.wait_until_stored(task_id, CLAIM_TIMEOUT_MS)
    if claim_with == "claim_when_stored":
        result = running.claim_when_stored(task_id, 0, idlewick.Result)
    else:
        result = running.claim_result(task_id, idlewick.Result)
    assert type(result) is idlewick.Result
    assert (result.status, result.error_code) == (status, code), result.error_message
    assert result.device == "cpu"
    assert list(vars(result))[-2:] == ["device", "error_code"]
    running.resume("cpu")


def test_result_dictionaries_keep_their_keys(running):
    running.enable_completion_queue()
    running.debug_force_backend_failure("cpu", True)
    waited = claim(running, running.enqueue("embedding", "x", device="cpu"))
    running.readmit("cpu")
    claimed = running.claim_when_stored(running.enqueue("embedding", "x", device="cpu"),
                                        CLAIM_TIMEOUT_MS)
    assert list(waited) == list(claimed) == RESULT_KEYS
    assert (waited["status"], claimed["status"]) == ("failed", "failed")
    assert idlewick.Result.from_dict(claimed).error_code is None


def test_the_package_hands_on_the_code(sched):
    sched.core.debug_force_backend_failure("cpu", True)
    failed = sched.submit("embedding", "x", device="cpu").result(timeout=20)
    with pytest.raises(idlewick.TaskFailed) as raised:
        failed.raise_for_status()
    assert raised.value.result.error_code == "device_failed"
    sched.core.debug_force_backend_failure("cpu", False)
    sched.readmit("cpu")
    sched.pause("cpu")
    late = sched.submit("embedding", "x", device="cpu", deadline_s=0.02).result(timeout=20)
    assert (late.status, late.error_code) == ("failed", "deadline_exceeded")
    sched.resume("cpu")
    assert sched.submit("embedding", "x", device="cpu").result(timeout=20).error_code is None


def test_an_interactive_embedding_runs_on_a_paused_device(running):
    running.pause()
    held = running.enqueue("embedding", "held", device="cpu")
    interactive = running.enqueue("embedding", "x", device="cpu", interactive=True)
    result = claim(running, interactive)
    assert (result["status"], result["text_output"]) == ("ok", "x")
    # The pause still holds the lane the embedding would take by its kind.
    assert running.get_telemetry()["cpu"]["queue_depth"] == 1
    assert running.try_get_result(held) is None
    running.resume()
    assert claim(running, held)["text_output"] == "held"


def test_the_package_queues_a_task_in_the_interactive_lane_on_request(sched):
    sched.pause()
    future = sched._completer.submit("embedding", "x", None, None,
                                     sched._options(interactive=True))
    assert future.result(timeout=20).text_output == "x"
