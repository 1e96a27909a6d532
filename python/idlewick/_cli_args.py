"""Option converters shared by the commands (``top``, ``serve``, ``run``).

Each is an argparse ``type=``: a value out of range raises ArgumentTypeError,
so that argparse refuses it in one line that names the option and says what
it accepts (``argument --port: must be an integer in 0..65535, got '70000'``)
and exits with status 2.
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Iterable

__all__ = ["INT32_MAX", "choice", "integer", "number", "one_line"]

# The largest count the core takes for a setting it holds in an int32.
INT32_MAX = 2**31 - 1


def integer(low: int, high: int | None = None) -> Callable[[str], int]:
    """An int in low..high (no upper bound when `high` is None)."""
    accepted = f"an integer >= {low}" if high is None else f"an integer in {low}..{high}"

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"must be {accepted}, got {text!r}")
        return value

    return convert


def number(low: float, high: float | None = None, *, above: bool = False
           ) -> Callable[[str], float]:
    """A finite float from `low` (excluded when `above`) to `high` (included;
    no upper bound when None). NaN and infinities are refused: every option
    is a time or a rate that has to be a real figure."""
    if high is None:
        accepted = f"a finite number {'>' if above else '>='} {low:g}"
    else:
        accepted = f"a number in {'(' if above else '['}{low:g}, {high:g}]"

    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if (not math.isfinite(value) or value < low or (above and value == low)
                or (high is not None and value > high)):
            raise argparse.ArgumentTypeError(f"must be {accepted}, got {text!r}")
        return value

    return convert


def choice(values: Iterable[str]) -> Callable[[str], str]:
    """One of `values`, spelled exactly."""
    allowed = tuple(values)

    def convert(text: str) -> str:
        if text not in allowed:
            raise argparse.ArgumentTypeError(
                f"must be one of {', '.join(allowed)}, got {text!r}")
        return text

    return convert


def one_line(error: BaseException | str) -> str:
    """The error's text on one line: a message built of several lines (a
    native error with its way forward) stays one line of the command's
    output, as a log or a shell script reads it."""
    return " ".join(str(error).split())
