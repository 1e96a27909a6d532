"""Result: one task's outcome as a typed, immutable record."""

from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Literal, TypedDict

import numpy
import numpy.typing

from idlewick import _image

if TYPE_CHECKING:
    from collections.abc import Mapping


class ResultDict(TypedDict):
    """A result dictionary of `_idlewick_core`, key for key in its order.

    The binding returns it as a plain object (a dict, or None when there is
    no result), which is all that the module's generated stub can say; the
    package gives this type to the raw dictionaries it hands on (a group's
    results).
    """

    id: int
    status: Literal["ok", "failed"]
    text_output: str
    numeric_output: numpy.typing.NDArray[numpy.float32] | None
    error_message: str
    latency_ms: float
    first_token_latency_ms: float
    tokens_generated: int
    image_width: int
    image_height: int


class TaskFailed(Exception):
    """A task came back with status "failed"; `result` holds what it returned."""

    def __init__(self, result: Result) -> None:
        super().__init__(f"task {result.id} failed: {result.error_message}")
        self.result = result


# eq=False: the payload is a numpy array, whose == is element-wise, so a
# field-wise comparison (and a hash over it) would be meaningless.
@dataclasses.dataclass(frozen=True, eq=False)
class Result:
    """What a task returned: the ten fields of the core's result dictionary,
    in its order, then the device that served the task.

    A failed task is a Result too (``ok`` False, ``error_message`` saying
    why); call ``raise_for_status()`` to turn that into ``TaskFailed``.
    """

    id: int
    status: Literal["ok", "failed"]
    text_output: str
    numeric_output: numpy.typing.NDArray[numpy.float32] | None
    error_message: str
    latency_ms: float
    first_token_latency_ms: float
    tokens_generated: int
    image_width: int
    image_height: int
    # "cpu", "igpu" or "dgpu"; None when no device ran the task (refused
    # before it was queued) or the Result was built from a bare dictionary.
    device: str | None = None

    @property
    def ok(self) -> bool:
        """True when the backend completed the task."""
        return self.status == "ok"

    @property
    def image(self) -> numpy.typing.NDArray[numpy.uint8] | None:
        """The generated image as uint8 (height, width, 3), red, green and
        blue; None when the result holds no image (another kind of task, or a
        failed one). A new array at every access."""
        return _image.pixels(self.numeric_output, self.image_width, self.image_height)

    def save_image(self, path: str | os.PathLike[str]) -> None:
        """Writes the image to `path` as a PNG file (needs Pillow:
        ``pip install ".[image]"`` in the idlewick clone). Raises ValueError
        when there is no image."""
        image = self.image
        if image is None:
            raise ValueError(f"task {self.id} has no image to save"
                             + (f": {self.error_message}" if self.error_message else ""))
        _image.save_png(image, path)

    def raise_for_status(self) -> Result:
        """Returns the result itself when ok; raises TaskFailed otherwise."""
        if self.status != "ok":
            raise TaskFailed(self)
        return self

    @classmethod
    def from_dict(cls, values: Mapping[str, Any]) -> Result:
        """Builds a Result from a result dictionary of `_idlewick_core`."""
        result = object.__new__(cls)
        # The dictionary's keys are the field names, in the same order; this
        # skips the frozen __init__'s ten guarded attribute writes, which
        # would be most of the cost of completing a task.
        result.__dict__.update(values)
        return result
