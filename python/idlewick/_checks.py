"""The checks every public call makes of its arguments before the core sees them.

The core's binding answers a value it cannot convert with a dump of its
signatures (an object's address and internal keys included); these checks
answer first, with TypeError for a wrong type and ValueError naming the
parameter and the range it takes. A bool is never taken as a number, nor
a number as a bool.
"""

from __future__ import annotations

import math
import os
from typing import Any

import numpy

__all__ = ["INT32_MAX", "UINT32_MAX", "UINT64_MAX", "array", "choice", "flag", "integer",
           "number", "path", "text"]

# The widths of the core's fields: generation and image settings are int32
# (seed uint32), queue limits uint64.
INT32_MAX = 2**31 - 1
UINT32_MAX = 2**32 - 1
UINT64_MAX = 2**64 - 1


def _type_name(value: object) -> str:
    return type(value).__name__


def integer(name: str, value: Any, low: int, high: int) -> int:
    """`value`, an int in [low, high]."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {_type_name(value)}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be an int in [{low}, {high}], got {value}")
    return int(value)


def number(name: str, value: Any, low: float, high: float, *, low_open: bool = False,
           hint: str = "") -> float:
    """`value` as a float, finite and in [low, high] (or (low, high])."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {_type_name(value)}")
    result = float(value) if abs(value) < 2**1023 else math.inf  # a huge int is out of range
    if not (low < result <= high if low_open else low <= result <= high):
        where = f"({low:g}, {high:g}]" if low_open else f"[{low:g}, {high:g}]"
        raise ValueError(f"{name} must be a finite number in {where}{hint}, got {value!r}")
    return result


def flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {_type_name(value)}")
    return value


def choice(name: str, value: Any, choices: tuple[str, ...]) -> str:
    """`value`, one of `choices` (strings)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {_type_name(value)}")
    if value not in choices:
        listed = ", ".join(repr(c) for c in choices[:-1]) + f", or {choices[-1]!r}"
        raise ValueError(f"{name} must be {listed}, got: {value!r}")
    return value


def text(name: str, value: Any) -> str:
    """`value`, a str."""
    if type(value) is not str and not isinstance(value, str):
        if isinstance(value, (bytes, bytearray)):
            raise TypeError(f"{name} must be a str, not {_type_name(value)} (decode it first)")
        raise TypeError(f"{name} must be a str, not {_type_name(value)}")
    return value


def path(name: str, value: Any) -> str:
    """A file's path given as str or os.PathLike, as str."""
    if isinstance(value, (bytes, bytearray)) or not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a str or os.PathLike path, not {_type_name(value)}")
    result = os.fspath(value)
    if not isinstance(result, str):
        raise TypeError(f"{name} must name a path as str, not {_type_name(result)}")
    if "\0" in result:
        raise ValueError(f"{name} must not hold a NUL character")
    return result


def array(value: Any) -> Any:
    """A numeric payload the core can take as float32: an ndarray of numbers is
    passed on untouched (a float32 one is borrowed without a copy), anything
    else is converted here once, so that a wrong one is named."""
    if value is None:
        return None
    if isinstance(value, numpy.ndarray):
        if value.dtype.kind not in "fiu":
            raise TypeError("array must hold numbers (it is sent as float32), not "
                            f"{value.dtype}")
        return value
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"array must be a numpy array or a sequence of numbers, not "
                        f"{_type_name(value)}")
    try:
        return numpy.asarray(value, dtype=numpy.float32)
    except (TypeError, ValueError):
        raise TypeError("array must be a numpy array or a sequence of numbers, not "
                        f"{_type_name(value)}") from None
