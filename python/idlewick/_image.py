"""Images: the settings of an image-generation task, and the image a result
carries.

The settings are checked here with the rules and texts of the real build's
check, so that a bad value raises the same ValueError at submit in every
build; whether a model can make the size asked for is known only to its
backend, which fails that task alone when it cannot. `seed` is shared with
the generation settings (_settings.py).

A result carries its image as "numeric_output": float32 values from 0 to 1,
row by row, three channels (red, green, blue) per pixel, with "image_width"
and "image_height" set.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, TypedDict

import numpy

from idlewick import _checks as checks

if TYPE_CHECKING:
    import numpy.typing

__all__ = ["NAMES", "ImageSettings", "check", "pixels", "save_png"]

NAMES: tuple[str, ...] = ("width", "height", "steps", "cfg_scale", "negative_prompt")

# The most steps a task may ask for: a running generation cannot be stopped.
MAX_STEPS = 1000


class ImageSettings(TypedDict, total=False):
    """Image settings; a missing key takes the scheduler's default
    (512 x 512, 20 steps, cfg_scale 7.0, no negative prompt)."""

    width: int
    height: int
    steps: int
    cfg_scale: float
    negative_prompt: str


# The widest or tallest image a task may ask for: the image backend's own
# limit, so that what no model can make is refused at submit.
MAX_SIDE = 4096


def check(values: dict[str, Any]) -> ImageSettings:
    """The given (not None) settings, checked; raises ValueError (naming the
    setting and its range) or TypeError."""
    out: ImageSettings = {}
    for name, value in values.items():
        if value is None:
            continue
        if name in ("width", "height"):
            out[name] = checks.integer(name, value, 1, MAX_SIDE)  # type: ignore[literal-required]
        elif name == "steps":
            out["steps"] = checks.integer(name, value, 1, MAX_STEPS)
        elif name == "cfg_scale":
            out["cfg_scale"] = checks.number(name, value, 0.0, 1000.0)
        elif name == "negative_prompt":
            if "\0" in checks.text(name, value):
                raise ValueError("negative_prompt must not hold a NUL character")
            out["negative_prompt"] = value
        else:
            raise TypeError(f"unknown image setting {name!r}")
    return out


def pixels(values: numpy.typing.NDArray[numpy.float32] | None, width: int,
           height: int) -> numpy.typing.NDArray[numpy.uint8] | None:
    """The image as uint8 (height, width, 3); None when there is none."""
    if values is None or width <= 0 or height <= 0:
        return None
    if values.size != width * height * 3:
        raise ValueError(f"the result's numeric_output holds {values.size} values, not the "
                         f"{width} x {height} x 3 of its image")
    scaled = numpy.rint(numpy.clip(values, 0.0, 1.0) * 255.0)
    return scaled.astype(numpy.uint8).reshape(height, width, 3)


def save_png(image: numpy.typing.NDArray[numpy.uint8], path: str | os.PathLike[str]) -> None:
    try:
        from PIL import Image
    except ImportError as error:
        raise ImportError('saving an image needs Pillow: pip install ".[image]" in the '
                          "idlewick clone (or pip install pillow)") from error
    Image.fromarray(image, "RGB").save(os.fspath(path), format="PNG")
