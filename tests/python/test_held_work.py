"""Held work says so: a future's held_reason, the held counts of telemetry
and `top`, and what close(wait=True) logs while a pause holds the tasks it
waits for."""

from __future__ import annotations

import concurrent.futures
import logging
import threading
from collections.abc import Callable

import pytest

import idlewick
import idlewick._completer
from helpers import DEVICES, held, wait_until
from idlewick.top import COLUMNS, TelemetryView

WAIT_S = 30.0
BY_HAND = "paused by hand"
# A policy that never pauses on its own (other programs cannot use more than
# all of the processor), for its hold_interactive alone.
HOLD_INTERACTIVE = idlewick.OwnerPolicy(suspend_above_pct=100.0, hold_interactive=True)


def only(s: idlewick.Scheduler, device: str) -> None:
    """Leaves `device` the only one routing may choose."""
    for other in DEVICES:
        s.core.debug_mark_degraded(other, other != device)


# (policy, how the task is submitted, whether a pause of "igpu" holds it)
CASES: dict[str, tuple[idlewick.OwnerPolicy | None,
                       Callable[[idlewick.Scheduler], concurrent.futures.Future[idlewick.Result]],
                       bool]] = {
    "pinned embedding": (None, lambda s: s.submit("embedding", "e", device="igpu"), True),
    "routed image": (None, lambda s: s.submit("image_generation", "i"), True),
    "session embedding": (None, lambda s: s.session(device="igpu").submit("embedding", "e"),
                          True),
    "text generation": (None, lambda s: s.submit("text_generation", "t", device="igpu"), False),
    "text, hold_interactive": (HOLD_INTERACTIVE,
                               lambda s: s.submit("text_generation", "t", device="igpu"), True),
    "interactive embedding": (None, lambda s: s.submit("embedding", "e", device="igpu",
                                                       interactive=True), False),
    "interactive image": (None, lambda s: s.submit("image_generation", "i", interactive=True),
                          False),
    "interactive, hold_interactive": (HOLD_INTERACTIVE,
                                      lambda s: s.submit("embedding", "e", device="igpu",
                                                         interactive=True), True),
}


@pytest.mark.parametrize(("policy", "submit", "holds"), CASES.values(), ids=CASES.keys())
def test_held_reason_says_why_a_pause_holds_the_task_and_only_while_it_does(
        policy, submit, holds):
    with idlewick.Scheduler(owner_policy=policy) as s:
        only(s, "igpu")
        # Queued before the pause, so that routing had no paused device to avoid.
        s.core.stop()
        future = submit(s)
        assert future.held_reason is None
        s.pause("igpu")
        s.core.start()
        try:
            assert held(future) is holds
            assert future.held_reason == (BY_HAND if holds else None)
            assert s.telemetry()["igpu"].held == (1 if holds else 0)
        finally:
            s.resume("igpu")
        result = future.result(WAIT_S)
        assert result.ok and result.device == "igpu"
        assert future.held_reason is None


def test_held_reason_is_none_for_a_task_on_a_running_device_and_for_a_done_one(sched):
    only(sched, "dgpu")
    sched.pause("igpu")
    sched.core.stop()
    waiting = sched.submit("embedding", "queued on dgpu")
    assert waiting.held_reason is None  # queued, but nothing holds it
    sched.core.start()
    assert waiting.result(WAIT_S).device == "dgpu"
    assert waiting.held_reason is None
    assert [d.held for d in sched.telemetry().values()] == [0, 0, 0]


def test_telemetry_and_top_count_the_held_futures_per_device(sched):
    sched.pause("cpu")
    futures = [sched.submit("embedding", str(n), device="cpu") for n in range(3)]
    futures.append(sched.submit("text_generation", "goes on", device="cpu"))
    assert futures[-1].result(WAIT_S).ok
    telemetry = sched.telemetry()
    assert {name: d.held for name, d in telemetry.items()} == {"cpu": 3, "igpu": 0, "dgpu": 0}
    view = TelemetryView()
    view.update(telemetry)
    rows = {line.split()[0]: line.split() for line in view.lines()[1:]}
    # Cells counted from the left (the reason adds words at the end; "util %"
    # is one cell in a row).
    assert rows["cpu"][COLUMNS.index("held")] == "3"
    assert rows["igpu"][COLUMNS.index("held")] == "0"
    sched.resume("cpu")
    assert [f.result(WAIT_S).ok for f in futures] == [True] * 4
    assert sched.telemetry()["cpu"].held == 0


def test_close_logs_what_holds_the_tasks_it_waits_for(monkeypatch, caplog):
    # Short slices, so that the test need not wait 10 s for a line.
    monkeypatch.setattr(idlewick._completer, "_DRAIN_LOOK_S", 0.05)
    monkeypatch.setattr(idlewick._completer, "_DRAIN_LOG_S", 0.2)
    caplog.set_level(logging.WARNING, logger="idlewick")
    s = idlewick.Scheduler(owner_policy=None).start()
    s.pause("dgpu")
    futures = [s.submit("embedding", str(n), device="dgpu") for n in range(4)]
    closing = threading.Thread(target=s.close)
    closing.start()

    def lines() -> list[str]:
        return [r.getMessage() for r in caplog.records if r.name == "idlewick"]

    try:
        assert wait_until(lambda: len(lines()) >= 2, WAIT_S), lines()
    finally:
        s.resume("dgpu")  # the wait goes on until the pause ends, then close() returns
        closing.join(WAIT_S)
    assert not closing.is_alive() and s.closed
    assert all(f.result(0).ok for f in futures)
    first = lines()[0]
    assert first.startswith("close() is waiting for 4 unfinished tasks: dgpu holds 4 of them")
    assert "paused by hand" in first and "resume()" in first and "Ctrl-C" in first
    assert all(r.levelno == logging.WARNING for r in caplog.records if r.name == "idlewick")


def test_close_logs_nothing_while_nothing_is_held(monkeypatch, caplog):
    monkeypatch.setattr(idlewick._completer, "_DRAIN_LOOK_S", 0.01)
    monkeypatch.setattr(idlewick._completer, "_DRAIN_LOG_S", 0.0)
    caplog.set_level(logging.DEBUG, logger="idlewick")
    with idlewick.Scheduler(owner_policy=None) as s:
        for n in range(2_000):
            s.submit("embedding", str(n))
    assert not [r for r in caplog.records if r.name == "idlewick"]
