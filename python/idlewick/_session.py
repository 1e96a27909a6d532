"""Session: a chat that stays on the device of its first turn.

A plain client of the scheduler: each turn is a `submit(device=...)` pinned
to the session's device, and the turn's `Result.device` tells where it ran.
"""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, NamedTuple

from idlewick._future import Future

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
        device = self._device_for(kind)
        turn = self._scheduler.submit(kind, text, array, device=device)
        # The caller's future resolves only after the session has seen where
        # the turn ran.
        outer: Future[Result] = Future()

        def ran(done: concurrent.futures.Future[Result]) -> None:
            if done.cancelled():
                outer.cancel()
                return
            error = done.exception()
            if error is not None:
                outer._finish(exception=error)
                return
            result = done.result()
            try:
                self._ran(kind, device, result.device)
            finally:
                outer._finish(result)

        turn.add_done_callback(ran)
        outer.add_done_callback(lambda o: turn.cancel() if o.cancelled() else None)
        return outer

    async def run(
        self, kind: str, text: str = "", array: numpy.typing.ArrayLike | None = None
    ) -> Result:
        """As Scheduler.run, on the session's device."""
        device = self._device_for(kind)
        result = await self._scheduler.run(kind, text, array, device=device)
        self._ran(kind, device, result.device)
        return result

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

    def _ran(self, kind: str, pinned: str, ran_on: str | None) -> None:
        """Records a move when a pinned turn really ran elsewhere."""
        if ran_on is None or ran_on == pinned:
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
