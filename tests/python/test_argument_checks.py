"""Every public entry of the package checks its arguments before the core sees
them: a wrong type raises TypeError, a wrong value ValueError, each naming
the parameter, and never the binding's dump of its signatures."""

from __future__ import annotations

import asyncio
import math
import re
from collections.abc import Callable
from typing import Any

import _idlewick_core
import pytest

import idlewick
import idlewick.ray

WAIT_S = 20.0

# (parameter, wrong value, error) for the keywords every call that queues
# work takes.
TASK_KEYWORDS: list[tuple[str, Any, type[Exception]]] = [
    ("device", 3, TypeError),
    ("device", "gpu", ValueError),
    ("deadline_s", "5", TypeError),
    ("deadline_s", -1, ValueError),
    ("max_new_tokens", 2**31, ValueError),
    ("max_new_tokens", 0, ValueError),
    ("max_new_tokens", 1.5, TypeError),
    ("temperature", 1e300, ValueError),
    ("temperature", math.nan, ValueError),
    ("temperature", "hot", TypeError),
    ("top_k", 2**40, ValueError),
    ("top_k", True, TypeError),
    ("top_p", 0, ValueError),
    ("seed", 2**32, ValueError),
    ("seed", -1, ValueError),
    ("grammar", 3, TypeError),
    ("grammar", b"root ::= [a-z]+", TypeError),
    ("grammar", "", ValueError),
    ("grammar", 'root ::= "a\0"', ValueError),
]
# The image settings, for the calls that queue images.
IMAGE_KEYWORDS: list[tuple[str, Any, type[Exception]]] = [
    ("width", 2**40, ValueError),
    ("height", 0, ValueError),
    ("steps", "20", TypeError),
    ("cfg_scale", math.inf, ValueError),
    ("negative_prompt", 3, TypeError),
]


def _await(coroutine: Any) -> Any:
    return asyncio.run(asyncio.wait_for(coroutine, WAIT_S))


# Every call that queues work, with its positional part fixed.
CALLS: dict[str, Callable[..., Any]] = {
    "submit": lambda s, **kw: s.submit("text_generation", "x", **kw),
    "run": lambda s, **kw: _await(s.run("text_generation", "x", **kw)),
    "stream": lambda s, **kw: s.stream("text_generation", "x", **kw),
    "map": lambda s, **kw: s.map("text_generation", ["x"], **kw),
    "session.send": lambda s, **kw: s.session().send("x", **kw),
    "session.stream": lambda s, **kw: s.session().stream("x", **kw),
    "session.asend": lambda s, **kw: _await(s.session().asend("x", **kw)),
}
# Device pins are the session's own business, given when it is made.
SESSION_CALLS = {name for name in CALLS if name.startswith("session.")}
IMAGE_CALLS = {"submit", "run", "map"}

# Positional arguments and the calls that take no settings.
OTHER_CALLS: list[tuple[str, Callable[[idlewick.Scheduler], Any], str, type[Exception]]] = [
    ("submit kind", lambda s: s.submit(3, "x"), "kind", TypeError),
    ("submit kind", lambda s: s.submit("summary", "x"), "kind", ValueError),
    ("submit text", lambda s: s.submit("embedding", b"x"), "text", TypeError),
    ("submit array", lambda s: s.submit("embedding", array="abc"), "array", TypeError),
    ("submit array", lambda s: s.submit("embedding", array=object()), "array", TypeError),
    ("submit array", lambda s: s.submit("embedding", array=[["a"]]), "array", TypeError),
    ("run kind", lambda s: _await(s.run(None, "x")), "kind", TypeError),
    ("stream text", lambda s: s.stream("text_generation", 3), "text", TypeError),
    ("map texts", lambda s: s.map("embedding", "abc"), "texts", TypeError),
    ("map texts", lambda s: s.map("embedding", [1]), "texts", TypeError),
    ("map timeout", lambda s: s.map("embedding", ["x"], timeout=-1), "timeout", ValueError),
    ("map timeout", lambda s: s.map("embedding", ["x"], timeout="1"), "timeout", TypeError),
    ("session system", lambda s: s.session(system=3), "system", TypeError),
    ("session device", lambda s: s.session(device="gpu"), "device", ValueError),
    ("pause", lambda s: s.pause(3), "device", TypeError),
    ("resume", lambda s: s.resume("gpu"), "device", ValueError),
    ("readmit", lambda s: s.readmit(None), "device", TypeError),
    ("select_device", lambda s: s.select_device(1), "kind", TypeError),
    ("shutdown", lambda s: s.shutdown(wait="no"), "wait", TypeError),
    ("submit interactive", lambda s: s.submit("embedding", "x", interactive=1), "interactive",
     TypeError),
    ("run interactive", lambda s: _await(s.run("embedding", "x", interactive="yes")),
     "interactive", TypeError),
]

CONSTRUCTORS: list[tuple[str, Callable[[], Any], str, type[Exception]]] = [
    ("Scheduler", lambda: idlewick.Scheduler(3), "llama_model_path", TypeError),
    ("Scheduler", lambda: idlewick.Scheduler(b"m.gguf"), "llama_model_path", TypeError),
    ("Scheduler", lambda: idlewick.Scheduler(image_model=3), "image_model", TypeError),
    ("Scheduler", lambda: idlewick.Scheduler(image_model={1: "x"}), "image_model", TypeError),
    ("Scheduler", lambda: idlewick.Scheduler(max_queued=0), "max_queued", ValueError),
    ("Scheduler", lambda: idlewick.Scheduler(max_queued=2**70), "max_queued", ValueError),
    ("Scheduler", lambda: idlewick.Scheduler(max_queued="5"), "max_queued", TypeError),
    ("Scheduler", lambda: idlewick.Scheduler(max_sequences=2**40), "max_sequences", ValueError),
    ("Scheduler", lambda: idlewick.Scheduler(max_sequences=2.0), "max_sequences", TypeError),
    ("Scheduler", lambda: idlewick.Scheduler(max_new_tokens=2**31), "max_new_tokens",
     ValueError),
    ("Scheduler", lambda: idlewick.Scheduler(top_k=2**40), "top_k", ValueError),
    ("Scheduler", lambda: idlewick.Scheduler(owner_policy="on"), "owner_policy", TypeError),
    ("OwnerPolicy", lambda: idlewick.OwnerPolicy(suspend_above_pct=1e9), "suspend_above_pct",
     ValueError),
    ("OwnerPolicy", lambda: idlewick.OwnerPolicy(resume_after_s="3"), "resume_after_s",
     TypeError),
    ("OwnerPolicy", lambda: idlewick.OwnerPolicy(idle_priority=1), "idle_priority", TypeError),
    ("ClusterScheduler", lambda: idlewick.ray.ClusterScheduler(max_batch=0), "max_batch",
     ValueError),
    ("ClusterScheduler", lambda: idlewick.ray.ClusterScheduler(max_batch="8"), "max_batch",
     TypeError),
    ("ClusterScheduler", lambda: idlewick.ray.ClusterScheduler(telemetry_interval_s=math.nan),
     "telemetry_interval_s", ValueError),
    ("ClusterScheduler", lambda: idlewick.ray.ClusterScheduler(owner_policy=True),
     "owner_policy", TypeError),
]


def assert_named(error: BaseException, parameter: str) -> None:
    message = str(error)
    assert parameter in message, message
    assert "incompatible function arguments" not in message, message
    assert not re.search(r"0x[0-9a-fA-F]{6,}", message), message


def _task_cases() -> list[Any]:
    cases = []
    for call in CALLS:
        keywords = TASK_KEYWORDS + (IMAGE_KEYWORDS if call in IMAGE_CALLS else [])
        for name, value, error in keywords:
            if name == "device" and call in SESSION_CALLS:
                continue
            cases.append(pytest.param(call, name, value, error, id=f"{call}-{name}={value!r}"))
    return cases


@pytest.mark.parametrize("call, name, value, error", _task_cases())
def test_a_wrong_setting_is_named_and_nothing_is_queued(sched, call, name, value, error):
    if call in IMAGE_CALLS and name in {n for n, _, _ in IMAGE_KEYWORDS}:
        call_with = {"submit": lambda s, **kw: s.submit("image_generation", "x", **kw),
                     "run": lambda s, **kw: _await(s.run("image_generation", "x", **kw)),
                     "map": lambda s, **kw: s.map("image_generation", ["x"], **kw)}[call]
    else:
        call_with = CALLS[call]
    with pytest.raises(error) as raised:
        call_with(sched, **{name: value})
    assert_named(raised.value, name)
    assert sched.pending_count == 0


@pytest.mark.parametrize("call, name, error",
                         [pytest.param(c, n, e, id=f"{label}-{n}")
                          for label, c, n, e in OTHER_CALLS])
def test_a_wrong_argument_is_named_and_nothing_is_queued(sched, call, name, error):
    with pytest.raises(error) as raised:
        call(sched)
    assert_named(raised.value, name)
    assert sched.pending_count == 0


@pytest.mark.parametrize("make, name, error",
                         [pytest.param(m, n, e, id=f"{label}-{n}")
                          for label, m, n, e in CONSTRUCTORS])
def test_a_wrong_constructor_argument_is_named(make, name, error):
    with pytest.raises(error) as raised:
        make()
    assert_named(raised.value, name)


@pytest.mark.skipif(_idlewick_core.has_real_backends(), reason="the real build serves models")
def test_the_echo_build_given_a_model_says_how_to_get_the_real_one(tmp_path):
    for make in (lambda: idlewick.Scheduler(str(tmp_path / "model.gguf")),
                 lambda: idlewick.Scheduler(image_model=tmp_path / "sd.safetensors")):
        with pytest.raises(RuntimeError) as raised:
            make()
        message = str(raised.value)
        assert "make install-real" in message and ".venv-real" in message, message

