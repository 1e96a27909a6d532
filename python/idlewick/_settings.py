"""Generation settings: how a text-generation task is decoded.

The package checks them itself, with the real build's rules and the
widths of the core's fields, so that a bad value raises the same error at
submit in every build (the echo build ignores the values once they are
checked).
"""

from __future__ import annotations

import math
from typing import Any, TypedDict

from idlewick import _checks as checks

__all__ = ["NAMES", "Settings", "check", "deadline_ms", "merged"]

NAMES: tuple[str, ...] = ("max_new_tokens", "temperature", "top_k", "top_p", "seed")


class Settings(TypedDict, total=False):
    """Generation settings; a missing key takes the scheduler's default."""

    max_new_tokens: int
    temperature: float
    top_k: int
    top_p: float
    seed: int


# 3.4e38 is the largest float32; a temperature past it would reach the
# sampler as infinity.
_FLOAT32_MAX = 3.4e38


def check(values: dict[str, Any]) -> Settings:
    """The given (not None) settings, checked; raises ValueError (naming the
    setting and its range) or TypeError."""
    out: Settings = {}
    for name, value in values.items():
        if value is None:
            continue
        if name == "max_new_tokens":
            out["max_new_tokens"] = checks.integer(name, value, 1, checks.INT32_MAX)
        elif name == "temperature":
            out["temperature"] = checks.number(name, value, 0.0, _FLOAT32_MAX,
                                               hint=" (0 means greedy)")
        elif name == "top_k":
            out["top_k"] = checks.integer(name, value, 0, checks.INT32_MAX)
        elif name == "top_p":
            out["top_p"] = checks.number(name, value, 0.0, 1.0, low_open=True)
        elif name == "seed":
            out["seed"] = checks.integer(name, value, 0, checks.UINT32_MAX)
        else:
            raise TypeError(f"unknown generation setting {name!r}")
    return out


# The core takes a deadline as whole milliseconds in an int64.
_LONGEST_DEADLINE_MS = 2**63 - 1


def deadline_ms(deadline_s: Any) -> int | None:
    """`deadline_s` as the core's milliseconds, rounded up; None for no
    deadline: None, infinity, or a time too long for the core to hold
    (about 292 million years). Raises TypeError for what is not a number (a
    bool neither) and ValueError for NaN, zero or a negative."""
    if deadline_s is None:
        return None
    if isinstance(deadline_s, bool) or not isinstance(deadline_s, (int, float)):
        raise TypeError("deadline_s must be a number of seconds (None: no deadline), not "
                        f"{type(deadline_s).__name__}")
    if not deadline_s > 0:  # NaN fails this too
        raise ValueError("deadline_s must be a number of seconds > 0 (None or math.inf: "
                         f"no deadline), got {deadline_s!r}")
    if deadline_s == math.inf:
        return None
    milliseconds = math.ceil(deadline_s * 1000)  # an int 1e20 stays exact; a float inf is gone
    return milliseconds if milliseconds <= _LONGEST_DEADLINE_MS else None


def merged(base: Settings, override: Settings) -> Settings:
    out: Settings = {**base}
    out.update(override)
    return out
