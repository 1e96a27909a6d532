"""Generation settings: how a text-generation task is decoded.

The package checks them itself, with the rules and texts of the real
build's check, so that a bad value raises the same ValueError at submit in
every build (the echo build ignores the values once they are checked).
"""

from __future__ import annotations

import math
from typing import Any, TypedDict

__all__ = ["NAMES", "Settings", "check", "deadline_ms", "merged"]

NAMES: tuple[str, ...] = ("max_new_tokens", "temperature", "top_k", "top_p", "seed")


class Settings(TypedDict, total=False):
    """Generation settings; a missing key takes the scheduler's default."""

    max_new_tokens: int
    temperature: float
    top_k: int
    top_p: float
    seed: int


def _integer(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


def _number(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def check(values: dict[str, Any]) -> Settings:
    """The given (not None) settings, checked; raises ValueError or TypeError."""
    out: Settings = {}
    for name, value in values.items():
        if value is None:
            continue
        if name == "max_new_tokens":
            if _integer(name, value) < 1:
                raise ValueError("max_new_tokens must be at least 1")
            out["max_new_tokens"] = value
        elif name == "temperature":
            number = _number(name, value)
            if not math.isfinite(number) or number < 0:
                raise ValueError("temperature must be a finite number >= 0 (0 means greedy)")
            out["temperature"] = number
        elif name == "top_k":
            if _integer(name, value) < 0:
                raise ValueError("top_k must be >= 0 (0 disables top-k filtering)")
            out["top_k"] = value
        elif name == "top_p":
            number = _number(name, value)
            if not 0 < number <= 1:
                raise ValueError("top_p must be in (0, 1]")
            out["top_p"] = number
        elif name == "seed":
            if not 0 <= _integer(name, value) < 2**32:
                raise ValueError("seed must be in [0, 2**32)")
            out["seed"] = value
        else:
            raise TypeError(f"unknown generation setting {name!r}")
    return out


# The core takes a deadline as whole milliseconds in an int64.
_LONGEST_DEADLINE_MS = 2**63 - 1


def deadline_ms(deadline_s: Any) -> int | None:
    """`deadline_s` as the core's milliseconds, rounded up; None for no
    deadline: None, infinity, or a time too long for the core to hold
    (about 292 million years). Raises ValueError for anything else that is
    not a number of seconds above 0 (NaN, zero, a negative, a bool)."""
    if deadline_s is None:
        return None
    if isinstance(deadline_s, bool) or not isinstance(deadline_s, (int, float)) \
            or not deadline_s > 0:  # NaN fails this too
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
