"""Session: a chat that stays on the device of its first turn."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    import concurrent.futures

    import numpy.typing

    from idlewick._result import Result
    from idlewick._scheduler import Scheduler


class Move(NamedTuple):
    """A session changing device: from where, to where, and why."""

    from_device: str
    to_device: str
    reason: str


class Session:
    """A sequence of turns kept on one device.

    The first turn goes where routing sends it (``select_device``); later
    turns are pinned there. When that device stops being eligible (degraded,
    unregistered, or no longer accepting the kind), the session moves to the
    device routing picks and records a ``Move`` in ``moves``. It notices
    either before a turn (the device is degraded or unregistered: the turn
    is sent to the new device) or when a pinned turn comes back from another
    device (the core fell back to routing, as it does for a refused kind).

    Thread-safe; the device and the moves are updated before the future of
    the turn that revealed the move resolves.
    """

    def __init__(self, scheduler: Scheduler) -> None:
        self._scheduler = scheduler
        self._lock = threading.Lock()
        self._device: str | None = None  # guarded by _lock
        self._moves: list[Move] = []  # guarded by _lock

    @property
    def device(self) -> str | None:
        """The session's device; None before the first turn."""
        with self._lock:
            return self._device

    @property
    def moves(self) -> list[Move]:
        """Every move so far, oldest first (a copy)."""
        with self._lock:
            return list(self._moves)

    def submit(
        self, kind: str, text: str = "", array: numpy.typing.ArrayLike | None = None
    ) -> concurrent.futures.Future[Result]:
        """As Scheduler.submit, on the session's device."""
        return self._scheduler._submit_for(self, kind, text, array, self._device_for(kind))

    async def run(
        self, kind: str, text: str = "", array: numpy.typing.ArrayLike | None = None
    ) -> Result:
        """As Scheduler.run, on the session's device."""
        return await self._scheduler._run_for(self, kind, text, array, self._device_for(kind))

    def _device_for(self, kind: str) -> str:
        """The device for the next turn, moving first if the current one is out."""
        scheduler = self._scheduler
        with self._lock:
            if self._device is None:
                self._device = scheduler.select_device(kind)
                return self._device
            record = scheduler.telemetry()[self._device]
            reason = "degraded" if record.degraded else None if record.registered else "unregistered"
            if reason is not None:
                target = scheduler.select_device(kind)
                if target != self._device:
                    self._moves.append(Move(self._device, target, reason))
                    self._device = target
            return self._device

    def _ran(self, kind: str, pinned: str | None, ran_on: str) -> None:
        """Called by the completer with the device a pinned turn really ran on."""
        if pinned is None or ran_on == pinned:
            return
        record = self._scheduler.telemetry()[pinned]
        if record.degraded:
            reason = "degraded"
        elif not record.registered:
            reason = "unregistered"
        else:
            reason = f"does not accept {kind}"
        with self._lock:
            # Only the first turn to come back elsewhere moves the session.
            if self._device == pinned:
                self._moves.append(Move(pinned, ran_on, reason))
                self._device = ran_on
