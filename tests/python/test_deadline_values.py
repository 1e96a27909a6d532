"""What `deadline_s` accepts: a time too long to count is no deadline, and a
value that is no time at all is refused by name before anything is queued."""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from typing import Any

import pytest

import idlewick

WAIT_S = 30.0


# Every call of the package that takes `deadline_s`, as (scheduler, deadline) -> result.
CALLS: dict[str, Callable[[idlewick.Scheduler, Any], idlewick.Result]] = {
    "submit": lambda s, d: s.submit("embedding", "x", deadline_s=d).result(WAIT_S),
    "stream": lambda s, d: s.stream("text_generation", "x", deadline_s=d).result(WAIT_S),
    "session": lambda s, d: s.session().send("x", deadline_s=d).result(WAIT_S),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("deadline_s", [math.inf, 1e20, 10**30, 9.3e15],
                         ids=["inf", "1e20", "int-1e30", "past-int64-ms"])
def test_a_deadline_too_long_to_count_is_no_deadline(sched, call, deadline_s):
    result = call(sched, deadline_s)
    assert result.ok, result.error_message


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("deadline_s, error, message", [
    (math.nan, ValueError, "> 0 .*got nan"),
    (0, ValueError, "> 0 .*got 0"),
    (0.0, ValueError, "> 0 .*got 0.0"),
    (-1, ValueError, "> 0 .*got -1"),
    (-math.inf, ValueError, "> 0 .*got -inf"),
    (True, TypeError, r"\(None: no deadline\), not bool"),
    ("5", TypeError, r"\(None: no deadline\), not str"),
], ids=["nan", "zero", "zero-float", "negative", "-inf", "bool", "str"])
def test_a_deadline_that_is_no_time_is_refused_by_name(sched, call, deadline_s, error, message):
    with pytest.raises(error, match=r"^deadline_s must be a number of seconds " + message):
        call(sched, deadline_s)
    assert sched.pending_count == 0
    assert sum(d.queue_depth for d in sched.telemetry().values()) == 0


def test_a_deadline_under_a_millisecond_is_one_not_none(sched):
    sched.core.stop()
    future = sched.submit("embedding", "late", deadline_s=1e-9)
    threading.Event().wait(0.05)  # well past it
    sched.core.start()
    result = future.result(WAIT_S)
    assert not result.ok and result.error_message.startswith("deadline exceeded")
