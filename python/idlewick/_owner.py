"""Owner first: when background work steps aside for the machine's owner.

Background work is the background lane: embeddings and image generation.
The owner is whoever else uses the machine. ``OwnerPolicy`` is the set of
thresholds the native scheduler applies; the checking itself (other
programs' processor use, every 100 ms; the user's last input on Windows)
and the pausing live in the core: this file only describes what to ask of it.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any

__all__ = ["OwnerPolicy"]


@dataclasses.dataclass(frozen=True)
class OwnerPolicy:
    """When the scheduler pauses background work for the machine's owner.

    A device stops taking background tasks (they stay queued, and a running
    one is held between two of its steps) once other programs use more than
    ``suspend_above_pct`` % of the processor, and goes on once their use has
    stayed below ``resume_below_pct`` % for ``resume_after_s`` seconds. The
    gap between the two thresholds keeps a load near one of them from
    switching the device on and off every sample.

    ``hold_interactive`` holds text generation too while a device is paused
    (by default it keeps running: someone is waiting for it).
    ``pause_gpu_while_user_active`` pauses the GPU devices while the user has
    touched keyboard or mouse within ``user_idle_after_s`` seconds (Windows
    only, from the last input of the user's session; on Linux whether a
    person is at the machine is not detected, and this does nothing).
    ``idle_priority`` runs background compute at the operating system's idle
    priority, so that any other program's thread runs first.

    Raises ValueError for a value out of range or NaN, and TypeError for one
    of the wrong type (a bool is not accepted as a number, nor a number as a
    bool).
    """

    suspend_above_pct: float = 25.0
    resume_below_pct: float = 10.0
    resume_after_s: float = 3.0
    hold_interactive: bool = False
    pause_gpu_while_user_active: bool = True
    user_idle_after_s: float = 60.0
    idle_priority: bool = True

    def __post_init__(self) -> None:
        for name in ("suspend_above_pct", "resume_below_pct", "resume_after_s",
                     "user_idle_after_s"):
            value = getattr(self, name)
            # bool is an int to Python; True % would be a typing slip, not a figure.
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"{name} must be a number, got {value!r}")
            if not math.isfinite(value):
                raise ValueError(f"{name} must be a finite number, got {value!r}")
            # Stored as float, so that OwnerPolicy(resume_after_s=3) == OwnerPolicy().
            object.__setattr__(self, name, float(value))
        for name in ("hold_interactive", "pause_gpu_while_user_active", "idle_priority"):
            value = getattr(self, name)
            if not isinstance(value, bool):
                raise TypeError(f"{name} must be True or False, got {value!r}")
        if not 0.0 <= self.suspend_above_pct <= 100.0:
            raise ValueError("suspend_above_pct must be from 0 to 100, "
                             f"got {self.suspend_above_pct!r}")
        if not 0.0 <= self.resume_below_pct <= self.suspend_above_pct:
            raise ValueError("resume_below_pct must be from 0 to suspend_above_pct "
                             f"({self.suspend_above_pct!r}), got {self.resume_below_pct!r}")
        if self.resume_after_s < 0.0:
            raise ValueError(f"resume_after_s must be >= 0, got {self.resume_after_s!r}")
        if self.user_idle_after_s < 0.0:
            raise ValueError(f"user_idle_after_s must be >= 0, got {self.user_idle_after_s!r}")

    def _native(self) -> dict[str, Any]:
        """The keyword arguments of the core's ``set_owner_policy``."""
        return dataclasses.asdict(self)
