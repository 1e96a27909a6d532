"""Generation settings: how a text-generation task is decoded.

The package checks them itself, with the rules and texts of the real
build's check, so that a bad value raises the same ValueError at submit in
every build (the echo build ignores the values once they are checked).
"""

from __future__ import annotations

import math
from typing import Any, TypedDict

__all__ = ["NAMES", "Settings", "check", "merged"]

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


def merged(base: Settings, override: Settings) -> Settings:
    out: Settings = {**base}
    out.update(override)
    return out
