"""Owner first on the real build: background compute (the worker's runner and
the llama.cpp threads it starts) runs at the system's idle priority while
interactive work keeps the normal one, and work held by a pause resumes where
it stopped, with the output it would have had."""

from __future__ import annotations

import os
import time
from pathlib import Path

import numpy as np
import pytest

import _idlewick_core as core
from tiny_model import byte_token, write_tiny_llama

CLAIM_TIMEOUT_MS = 60_000
SCHED_OTHER, SCHED_IDLE = 0, 5
# A held task must not move; this long is enough for one that ignores the pause to show it.
HELD_S = 0.3


def threads_by_name() -> dict[str, list[int]]:
    """{thread name: [scheduling policy of each thread with that name]} for this process."""
    out: dict[str, list[int]] = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as stat:
                text = stat.read()
        except FileNotFoundError:  # ended meanwhile
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        policy = int(text[text.rindex(")") + 2:].split()[38])  # field 41
        out.setdefault(name, []).append(policy)
    return out


def claim(sched, task_id: int) -> dict:
    result = sched.wait_for_result(task_id, CLAIM_TIMEOUT_MS)
    assert result is not None, f"task {task_id} produced no result in time"
    return result


@pytest.fixture(scope="module")
def endless_model(model_dir: Path) -> Path:
    """A model that never ends a text on its own: a generation lasts as long as asked."""
    return write_tiny_llama(model_dir / "endless-owner.gguf", always_emit=byte_token(ord("a")))


@pytest.fixture
def owned(endless_model: Path):
    sched = core.Scheduler(llama_model_path=str(endless_model))
    # Idle priority and pauses by hand, but no pause for whatever else runs
    # beside the tests: that is the policy's own test, on scripted readings.
    sched.set_owner_policy(suspend_above_pct=100.0, resume_below_pct=100.0)
    sched.start()
    yield sched
    sched.stop()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="Linux thread listing")
def test_background_compute_threads_run_at_idle_priority_and_leave_with_the_work(owned):
    claim(owned, owned.enqueue("text_generation", "the cat", device="cpu", max_new_tokens=4))
    interactive = threads_by_name().get("idlewick-cpu", [])
    assert interactive and set(interactive) == {SCHED_OTHER}
    tasks = [owned.enqueue("embedding", "a text of some length " * 12, device="cpu")
             for _ in range(200)]
    # Seen while they run: the runner and its llama.cpp team, one for one
    # with the worker's.
    background: list[int] = []
    deadline = time.monotonic() + CLAIM_TIMEOUT_MS / 1000
    while len(background) < len(interactive) and time.monotonic() < deadline:
        background = threads_by_name().get("iw-bg-cpu", [])
        if owned.try_get_result(tasks[-1]) is not None:
            break
        time.sleep(0.002)  # a processor left to the idle-priority work
    assert len(background) == len(interactive), "never saw the background team whole"
    assert set(background) == {SCHED_IDLE}, "a background compute thread runs above idle priority"
    for task in tasks:
        claim(owned, task)
    # Once the work is over they go: idle, they would still count against
    # the processors for the worker's own team.
    while "iw-bg-cpu" in threads_by_name() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert "iw-bg-cpu" not in threads_by_name()
    assert threads_by_name().get("idlewick-cpu") == interactive


def next_pieces(sched, task_id: int, timeout_s: float, *, whole_window: bool = False) -> str:
    """Pieces of a streamed task that arrive within `timeout_s` (polled): the
    first that come, or with `whole_window` all that come in it."""
    deadline = time.monotonic() + timeout_s
    text = ""
    while time.monotonic() < deadline and (whole_window or not text):
        text += sched.take_pieces(task_id)
        time.sleep(0.005)
    return text


def test_a_generation_held_mid_way_resumes_with_the_same_text(owned):
    # The fixture's thresholds kept: the load of whatever else runs must not hold it.
    owned.set_owner_policy(suspend_above_pct=100.0, resume_below_pct=100.0,
                           hold_interactive=True)
    settings = {"device": "cpu", "max_new_tokens": 2000, "temperature": 0.0}
    alone = claim(owned, owned.enqueue("text_generation", "the cat", **settings))["text_output"]
    task = owned.enqueue("text_generation", "the cat", stream=True, **settings)
    streamed = next_pieces(owned, task, CLAIM_TIMEOUT_MS / 1000)
    assert streamed, "no first piece"
    owned.pause("cpu")
    # The step under way when the pause came may still end; after it, none.
    streamed += next_pieces(owned, task, HELD_S, whole_window=True)
    held = next_pieces(owned, task, HELD_S, whole_window=True)
    assert held == "", "the generation went on while paused"
    assert owned.try_get_result(task) is None
    assert alone.startswith(streamed)
    owned.resume("cpu")
    assert claim(owned, task)["text_output"] == alone


def test_a_paused_embedding_waits_and_then_matches_one_never_paused(owned):
    alone = claim(owned, owned.enqueue("embedding", "paused text", device="cpu"))
    owned.pause("cpu")
    task = owned.enqueue("embedding", "paused text", device="cpu")
    assert owned.wait_for_result(task, int(HELD_S * 1000)) is None
    assert owned.owner_state()["cpu"]["pause_reason"] == "paused by hand"
    owned.resume("cpu")
    result = claim(owned, task)
    np.testing.assert_allclose(result["numeric_output"], alone["numeric_output"], atol=1e-5)
