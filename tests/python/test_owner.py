"""Owner first: the policy's checks, pausing background work by hand, and
what telemetry, `top` and the metrics say about a paused device."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import math
import urllib.request
from typing import Any

import pytest
from prometheus_client.parser import text_string_to_metric_families

import _idlewick_core
import idlewick
import idlewick._scheduler
import idlewick.metrics
from helpers import DEVICES, HOLD_S, held
from idlewick.top import COLUMNS, TelemetryView

WAIT_S = 30.0  # tells "finished" from "hung" on a busy machine

# A policy that never pauses on its own: other programs cannot use more than
# all of the processor. Tests of pauses by hand use it where they need the
# policy's other settings without the machine's load deciding for them.
NEVER_BUSY: dict[str, Any] = {"suspend_above_pct": 100.0}


# --- the policy ----------------------------------------------------------------------

NAN, INF = math.nan, math.inf

BAD_POLICIES: list[tuple[dict[str, Any], type[Exception], str]] = [
    ({"suspend_above_pct": 100.5}, ValueError, "suspend_above_pct must be from 0 to 100, got 100.5"),
    ({"suspend_above_pct": -1}, ValueError, "suspend_above_pct must be from 0 to 100, got -1.0"),
    ({"suspend_above_pct": NAN}, ValueError, "suspend_above_pct must be a finite number, got nan"),
    ({"suspend_above_pct": True}, TypeError, "suspend_above_pct must be a number, got True"),
    ({"suspend_above_pct": "25"}, TypeError, "suspend_above_pct must be a number, got '25'"),
    ({"resume_below_pct": 30.0}, ValueError,
     r"resume_below_pct must be from 0 to suspend_above_pct \(25.0\), got 30.0"),
    ({"suspend_above_pct": 5, "resume_below_pct": 6}, ValueError,
     r"resume_below_pct must be from 0 to suspend_above_pct \(5.0\), got 6.0"),
    ({"resume_below_pct": -0.5}, ValueError, "resume_below_pct must be from 0 to suspend_above_pct"),
    ({"resume_below_pct": NAN}, ValueError, "resume_below_pct must be a finite number"),
    ({"resume_below_pct": False}, TypeError, "resume_below_pct must be a number, got False"),
    ({"resume_after_s": -0.1}, ValueError, "resume_after_s must be >= 0, got -0.1"),
    ({"resume_after_s": INF}, ValueError, "resume_after_s must be a finite number, got inf"),
    ({"resume_after_s": None}, TypeError, "resume_after_s must be a number, got None"),
    ({"user_idle_after_s": -1}, ValueError, "user_idle_after_s must be >= 0, got -1.0"),
    ({"user_idle_after_s": NAN}, ValueError, "user_idle_after_s must be a finite number"),
    ({"hold_interactive": 1}, TypeError, "hold_interactive must be True or False, got 1"),
    ({"pause_gpu_while_user_active": "yes"}, TypeError,
     "pause_gpu_while_user_active must be True or False, got 'yes'"),
    ({"idle_priority": None}, TypeError, "idle_priority must be True or False, got None"),
]


@pytest.mark.parametrize(("kwargs", "error", "message"), BAD_POLICIES,
                         ids=[",".join(f"{k}={v!r}" for k, v in kw.items())
                              for kw, _, _ in BAD_POLICIES])
def test_policy_refuses_bad_values(kwargs: dict[str, Any], error: type[Exception],
                                   message: str) -> None:
    with pytest.raises(error, match=message):
        idlewick.OwnerPolicy(**kwargs)


# Values the native check must refuse as well (the type errors are the
# package's own): the package never hands the core a policy it would refuse,
# and never refuses one the core would take.
NUMBER_FIELDS = ("suspend_above_pct", "resume_below_pct", "resume_after_s", "user_idle_after_s")
NATIVE_RANGE_ERRORS = [kw for kw, _, _ in BAD_POLICIES
                       if all(k in NUMBER_FIELDS and type(v) in (int, float)
                              for k, v in kw.items())]


@pytest.mark.parametrize("kwargs", NATIVE_RANGE_ERRORS,
                         ids=[",".join(f"{k}={v!r}" for k, v in kw.items())
                              for kw in NATIVE_RANGE_ERRORS])
def test_core_refuses_what_the_policy_refuses(kwargs: dict[str, Any]) -> None:
    core = _idlewick_core.Scheduler()
    with pytest.raises(ValueError):
        core.set_owner_policy(**kwargs)


@pytest.mark.parametrize("kwargs", [
    {},
    {"suspend_above_pct": 0, "resume_below_pct": 0, "resume_after_s": 0, "user_idle_after_s": 0},
    {"suspend_above_pct": 100, "resume_below_pct": 100},
    {"suspend_above_pct": 40, "resume_below_pct": 40, "hold_interactive": True,
     "pause_gpu_while_user_active": False, "idle_priority": False},
], ids=["defaults", "zeros", "hundreds", "equal-thresholds"])
def test_policy_at_its_limits_is_taken_by_both_the_package_and_the_core(
        kwargs: dict[str, Any]) -> None:
    policy = idlewick.OwnerPolicy(**kwargs)
    # Numbers are kept as floats, so an int and its float make equal policies.
    assert all(type(getattr(policy, name)) is float for name in NUMBER_FIELDS)
    _idlewick_core.Scheduler().set_owner_policy(**dataclasses.asdict(policy))


def test_policy_defaults_and_shape() -> None:
    policy = idlewick.OwnerPolicy()
    assert dataclasses.asdict(policy) == {
        "suspend_above_pct": 25.0, "resume_below_pct": 10.0, "resume_after_s": 3.0,
        "hold_interactive": False, "pause_gpu_while_user_active": True,
        "user_idle_after_s": 60.0, "idle_priority": True}
    assert policy == idlewick.OwnerPolicy(suspend_above_pct=25, resume_after_s=3)
    with pytest.raises(dataclasses.FrozenInstanceError):
        policy.resume_after_s = 1.0  # type: ignore[misc]


class _Recording(_idlewick_core.Scheduler):
    """The native scheduler, noting each policy the package sets on it."""

    made: list[_Recording] = []

    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        self.policies: list[dict[str, Any]] = []
        _Recording.made.append(self)

    def set_owner_policy(self, **kwargs: Any) -> None:
        self.policies.append(kwargs)
        super().set_owner_policy(**kwargs)


@pytest.mark.parametrize(("given", "expected"), [
    ((), idlewick.OwnerPolicy()),
    ((idlewick.OwnerPolicy(resume_after_s=0.5, hold_interactive=True),),
     idlewick.OwnerPolicy(resume_after_s=0.5, hold_interactive=True)),
    ((None,), None),
], ids=["default-on", "given", "none-off"])
def test_scheduler_hands_its_policy_to_the_core(
        monkeypatch: pytest.MonkeyPatch, given: tuple[Any, ...],
        expected: idlewick.OwnerPolicy | None) -> None:
    monkeypatch.setattr(idlewick._scheduler._idlewick_core, "Scheduler", _Recording)
    _Recording.made.clear()
    s = idlewick.Scheduler(**dict(zip(["owner_policy"], given)))
    try:
        (core,) = _Recording.made
        assert s.core is core
        assert s.owner_policy == expected
        assert core.policies == ([] if expected is None else [dataclasses.asdict(expected)])
    finally:
        s.close()


def test_scheduler_refuses_a_policy_that_is_not_one() -> None:
    with pytest.raises(TypeError, match="owner_policy must be an idlewick.OwnerPolicy or None"):
        idlewick.Scheduler(owner_policy={"suspend_above_pct": 50})  # type: ignore[arg-type]


def test_owner_policy_is_read_only(sched: idlewick.Scheduler) -> None:
    with pytest.raises(AttributeError):
        sched.owner_policy = idlewick.OwnerPolicy()  # type: ignore[misc]


# --- pausing by hand ----------------------------------------------------------------

@pytest.mark.parametrize("device", DEVICES)
def test_paused_device_holds_background_work_queued_until_resumed(
        sched: idlewick.Scheduler, device: str) -> None:
    sched.pause(device)
    embedding = sched.submit("embedding", "later", device=device)
    assert held(embedding)
    state = sched.telemetry()
    assert state[device].queue_depth == 1
    assert (state[device].paused, state[device].pause_reason, state[device].pauses) == (
        True, "paused by hand", 1)
    assert not any(state[other].paused for other in DEVICES if other != device)
    # Interactive work on the same device goes on meanwhile.
    text = sched.submit("text_generation", "now", device=device).result(WAIT_S)
    assert (text.text_output, text.device) == ("now", device)
    assert not embedding.done()

    sched.resume(device)
    result = embedding.result(WAIT_S)
    assert (result.ok, result.text_output, result.device) == (True, "later", device)
    after = sched.telemetry()[device]
    assert (after.paused, after.pause_reason, after.pauses, after.queue_depth) == (
        False, "", 1, 0)


def test_pause_and_resume_without_a_device_act_on_every_device(
        sched: idlewick.Scheduler) -> None:
    sched.pause()
    assert all(d.paused and d.pause_reason == "paused by hand"
               for d in sched.telemetry().values())
    futures = [sched.submit("embedding", f"pinned {d}", device=d) for d in DEVICES]
    futures.append(sched.submit("embedding", "routed"))
    done, _ = concurrent.futures.wait(futures, timeout=HOLD_S)
    assert not done
    sched.resume()
    results = [f.result(WAIT_S) for f in futures]
    assert [r.text_output for r in results] == [*(f"pinned {d}" for d in DEVICES), "routed"]
    assert [r.device for r in results[:3]] == list(DEVICES)
    assert [(d.paused, d.pauses) for d in sched.telemetry().values()] == [(False, 1)] * 3


def test_pauses_counts_transitions_not_calls(sched: idlewick.Scheduler) -> None:
    sched.pause("igpu")
    sched.pause("igpu")  # already paused: not a second pause
    sched.pause()  # pauses the other two; igpu stays as it was
    assert {n: d.pauses for n, d in sched.telemetry().items()} == {"cpu": 1, "igpu": 1, "dgpu": 1}
    sched.resume()
    sched.resume()  # resuming a running device changes nothing
    sched.pause("igpu")
    assert {n: d.pauses for n, d in sched.telemetry().items()} == {"cpu": 1, "igpu": 2, "dgpu": 1}


@pytest.mark.parametrize("call", ["pause", "resume"])
@pytest.mark.parametrize("device", ["tpu", "", "CPU"])
def test_unknown_device_is_refused_and_nothing_changes(
        sched: idlewick.Scheduler, call: str, device: str) -> None:
    with pytest.raises(ValueError):
        getattr(sched, call)(device)
    assert not any(d.paused or d.pauses for d in sched.telemetry().values())


@pytest.mark.parametrize(("policy", "text_held"), [
    (None, False),
    (idlewick.OwnerPolicy(**NEVER_BUSY), False),
    (idlewick.OwnerPolicy(**NEVER_BUSY, hold_interactive=True), True),
], ids=["no-policy", "policy", "hold-interactive"])
def test_text_generation_on_a_paused_device_is_held_only_when_the_policy_says_so(
        policy: idlewick.OwnerPolicy | None, text_held: bool) -> None:
    with idlewick.Scheduler(owner_policy=policy) as s:
        s.pause("cpu")
        text = s.submit("text_generation", "hello", device="cpu")
        try:
            assert held(text) is text_held
        finally:
            s.resume("cpu")
        result = text.result(WAIT_S)
        assert (result.text_output, result.device) == ("hello", "cpu")


# --- what telemetry, top and the metrics say ---------------------------------------------

def test_top_shows_the_paused_device_with_its_reason_and_count(
        sched: idlewick.Scheduler) -> None:
    sched.pause("igpu")
    view = TelemetryView()
    view.update(sched.telemetry())
    header, *lines = view.lines()
    paused_at, pauses_at = COLUMNS.index("paused"), COLUMNS.index("pauses")
    assert header.endswith("reason")
    rows = {line.split()[0]: line for line in lines}
    assert rows["igpu"].endswith("paused by hand")
    assert rows["igpu"].split()[paused_at] == "yes" and rows["igpu"].split()[pauses_at] == "1"
    for device in ("cpu", "dgpu"):
        cells = rows[device].split()
        assert len(cells) == len(COLUMNS) - 1  # no reason
        assert cells[paused_at] == "no" and cells[pauses_at] == "0"


def test_metrics_report_paused_devices_and_pause_counts(sched: idlewick.Scheduler) -> None:
    sched.pause("dgpu")
    sched.resume("dgpu")
    sched.pause("dgpu")
    sched.pause("cpu")
    sched.resume("cpu")
    server = idlewick.metrics.serve(sched, 0)
    try:
        with urllib.request.urlopen(server.url, timeout=WAIT_S) as response:
            text = response.read().decode()
    finally:
        server.stop()
    samples = {(s.name, s.labels.get("device")): s.value
               for family in text_string_to_metric_families(text) for s in family.samples}
    assert {d: samples[("idlewick_device_paused", d)] for d in DEVICES} == {
        "cpu": 0.0, "igpu": 0.0, "dgpu": 1.0}
    assert {d: samples[("idlewick_device_pauses_total", d)] for d in DEVICES} == {
        "cpu": 1.0, "igpu": 0.0, "dgpu": 2.0}
