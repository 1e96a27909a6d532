"""Scheduler._submit_group: many tasks, one completion, on the completion path."""

from __future__ import annotations

import threading
from typing import Any

import pytest

import idlewick
from helpers import KIND_MESSAGE

WAIT_S = 30.0


class Done:
    """An on_done that counts its calls and can be waited for."""

    def __init__(self) -> None:
        self.calls = 0
        self.event = threading.Event()

    def __call__(self) -> None:
        self.calls += 1
        self.event.set()

    def wait(self) -> None:
        assert self.event.wait(WAIT_S), "the group never completed"


def task(text: str, kind: str = "embedding", device: str | None = None) -> tuple[Any, ...]:
    return (kind, text, None, device)


def test_a_group_completes_once_with_every_result_beside_single_futures():
    with idlewick.Scheduler() as s:
        done = Done()
        tasks = [task(str(i), device="igpu" if i % 3 == 0 else None) for i in range(600)]
        ids, group = s._submit_group(tasks, done)
        singles = [s.submit("text_generation", f"single {i}") for i in range(50)]
        done.wait()
        assert [group.results[i]["text_output"] for i in ids] == [str(i) for i in range(600)]
        assert all(group.results[i]["id"] == i for i in ids)
        assert [f.result(WAIT_S).text_output for f in singles] == [f"single {i}"
                                                                    for i in range(50)]
        assert done.calls == 1
        assert s.pending_count == 0


def test_a_refused_task_is_reported_in_its_place_and_the_others_run():
    with idlewick.Scheduler() as s:
        done = Done()
        tasks = [task("a"), task("b", kind="summarize"), task("c", device="tpu"), task("d")]
        outcomes, group = s._submit_group(tasks, done)
        done.wait()
        assert outcomes[1] == "ValueError: " + KIND_MESSAGE.format("summarize")
        assert isinstance(outcomes[2], str) and outcomes[2].startswith("ValueError: device")
        ran = [outcomes[0], outcomes[3]]
        assert [group.results[i]["text_output"] for i in ran] == ["a", "d"]
        assert done.calls == 1

        # Nothing enqueued: nothing to wait for, and nothing is left pending.
        nothing = Done()
        outcomes, _ = s._submit_group([task("x", kind="summarize")], nothing)
        assert len(outcomes) == 1 and isinstance(outcomes[0], str)
        assert s.pending_count == 0 and nothing.calls == 0


@pytest.mark.parametrize("wait", [True, False], ids=["close-waits", "close-without-waiting"])
def test_close_completes_a_waiting_group(wait):
    s = idlewick.Scheduler().start()
    if not wait:
        s.core.stop()  # the tasks stay queued and never run
    done = Done()
    ids, group = s._submit_group([task(str(i)) for i in range(100)], done)
    s.close(wait=wait)
    done.wait()
    assert done.calls == 1
    if wait:
        assert [group.results[i]["text_output"] for i in ids] == [str(i) for i in range(100)]
    else:
        assert group.results == {}  # no id of the group ran
    with pytest.raises(idlewick.SchedulerClosed):
        s._submit_group([task("late")], Done())
