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


ErrorCode = Literal["deadline_exceeded", "context_length_exceeded", "invalid_input",
                   "unsupported", "device_failed", "capacity_exceeded"]
"""Why a task failed (``Result.error_code``): the core's stable names, in its
order (``_idlewick_core.error_codes()``)."""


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
    in its order, then the device that served the task and why it failed.

    A failed task is a Result too (``ok`` False, ``error_message`` saying
    why); call ``raise_for_status()`` to turn that into ``TaskFailed``.

    ``error_code`` says why in a word a program can act on, set where the
    failure was decided (never read from the message); None when the task
    succeeded, and for a Result built from a bare dictionary:

    - ``"deadline_exceeded"``: still queued at its deadline, or stopped while
      running past it (``text_output`` then holds what it produced);
    - ``"context_length_exceeded"``: the prompt, or the prompt with
      ``max_new_tokens``, does not fit the model's context;
    - ``"invalid_input"``: the input cannot be served as given (no tokens,
      text too large to tokenize, a NUL in an image prompt, an image size
      the model cannot make, settings out of range);
    - ``"unsupported"``: no backend takes the task's kind (an image with no
      image model);
    - ``"device_failed"``: the backend or its device failed; the device is
      marked degraded until readmitted;
    - ``"capacity_exceeded"``: the device cannot hold the task beside the work
      it runs now; the same task may succeed later.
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
    # Set by the binding beside "device" when it builds the Result; None on
    # success and for a Result built from a bare dictionary.
    error_code: ErrorCode | None = None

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
