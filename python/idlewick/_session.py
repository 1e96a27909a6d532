"""Session: a chat that stays on the device of its first turn.

A plain client of the scheduler: each turn is a task pinned to the
session's device, and the turn's `Result.device` tells where it ran. A chat
turn (`send`, `stream`) formats the whole conversation with the model's
chat template and carries the session's key, under which a llama.cpp device
keeps the conversation's decoded state: a later turn decodes only what is
new since the last one. Closing the session frees that state.
"""

from __future__ import annotations

import concurrent.futures
import threading
import time
import uuid
from typing import TYPE_CHECKING, Any, NamedTuple

from idlewick._future import Future

if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import TracebackType

    import numpy.typing

    from idlewick._result import Result
    from idlewick._scheduler import Scheduler
    from idlewick._stream import Stream


class Move(NamedTuple):
    """A session changing device: from where, to where, and why."""

    from_device: str
    to_device: str
    reason: str


class _Turn(Future["Result"]):
    """A session turn's future: done once the session has seen the turn's
    result. It is completed by a callback of the turn's own future, so a
    thread that waits for it waits for that future first, which claims its
    result on the waiting thread (a done-callback on the completer thread
    may wait for a turn too)."""

    def __init__(self, turn: Future[Result]) -> None:
        super().__init__()
        self._turn = turn

    def _wait_for_turn(self, timeout: float | None) -> float | None:
        """Waits up to `timeout` in the turn's result(); returns what is left
        of `timeout`."""
        if self.done():
            return timeout
        started = time.monotonic()
        try:
            self._turn.result(timeout)
        except Exception:  # noqa: BLE001, S110 - a time-out, or the turn's failure: this future tells
            pass
        return None if timeout is None else max(0.0, timeout - (time.monotonic() - started))

    @property
    def held_reason(self) -> str | None:
        return None if self.done() else self._turn.held_reason

    def result(self, timeout: float | None = None) -> Result:
        return super().result(self._wait_for_turn(timeout))

    def exception(self, timeout: float | None = None) -> BaseException | None:
        return super().exception(self._wait_for_turn(timeout))


class Session:
    """A sequence of turns kept on one device.

    The first turn goes where routing sends it (``select_device``); later
    turns are pinned there. When that device stops being eligible (degraded,
    unregistered, or no longer accepting the kind), the session moves to the
    device routing picks and records a ``Move`` in ``moves``. It notices
    either before a turn (the device is degraded or unregistered: the turn
    is sent to the new device) or when a pinned turn comes back from another
    device (the core fell back to routing, as it does for a refused kind).

    Chats: ``send(message)`` (or ``asend``, ``stream``, ``astream``) adds
    the user's message and the answer to ``history`` when the turn
    completes; send one turn at a time. ``close()`` (or leaving ``with``)
    frees the conversation's state on its device.

    Thread-safe; the device, the moves and the history are updated before
    the future of the turn that revealed them resolves.
    """

    def __init__(self, scheduler: Scheduler, system: str | None = None,
                 device: str | None = None) -> None:
        self._scheduler = scheduler
        self._lock = threading.Lock()
        self._device: str | None = device  # guarded by _lock
        self._moves: list[Move] = []  # guarded by _lock
        self._history: list[tuple[str, str]] = []  # guarded by _lock
        if system is not None:
            self._history.append(("system", system))
        self._key = uuid.uuid4().hex  # the device's name for this conversation
        self._closed = False  # guarded by _lock

    def __enter__(self) -> Session:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        """Frees the conversation's state on its device; idempotent."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self._scheduler._drop_session(self._key)

    @property
    def history(self) -> list[tuple[str, str]]:
        """(role, content) of every message so far, oldest first (a copy)."""
        with self._lock:
            return list(self._history)

    # --- chat turns ------------------------------------------------------------------

    def send(self, message: str, **settings: Any) -> Future[Result]:
        """Sends the user's `message`; the future resolves to the answer's
        Result once the answer is in ``history``. Settings as Scheduler.submit."""
        prompt, device, options = self._turn(message, settings)
        turn = self._scheduler._completer.submit("text_generation", prompt, None, device, options)
        return self._chained(turn, "text_generation", device, message)

    async def asend(self, message: str, **settings: Any) -> Result:
        """As send, awaited; cancelling the coroutine cancels the turn."""
        prompt, device, options = self._turn(message, settings)
        result = await self._scheduler._completer.run(
            "text_generation", prompt, None, device, options)
        self._answered(device, message, result)
        return result

    def stream(self, message: str, **settings: Any) -> Stream:
        """As send, the answer arriving piece by piece (``for`` or ``async for``)."""
        prompt, device, options = self._turn(message, settings)
        return self._scheduler._stream(
            "text_generation", prompt, device, options,
            on_end=lambda result: self._answered(device, message, result))

    astream = stream

    # --- turns over a conversation the caller keeps ------------------------------------

    def stream_conversation(self, messages: Sequence[tuple[str, str]],
                            **settings: Any) -> Stream:
        """A turn over a whole conversation the caller keeps (an HTTP client
        resends it every turn): `messages` ((role, content) pairs) replace
        ``history``, and the answer follows them there when the turn
        completes. The device decodes only what the conversation adds to
        the longest start of it that it holds already, so a caller that
        extends the conversation this session served last pays for the new
        messages alone. Settings as Scheduler.submit."""
        prompt, device, options, conversation = self._whole(messages, settings)
        return self._scheduler._stream(
            "text_generation", prompt, device, options,
            on_end=lambda result: self._answered_whole(device, conversation, result))

    async def asend_conversation(self, messages: Sequence[tuple[str, str]],
                                 **settings: Any) -> Result:
        """As stream_conversation, the answer awaited whole."""
        prompt, device, options, conversation = self._whole(messages, settings)
        result = await self._scheduler._completer.run(
            "text_generation", prompt, None, device, options)
        self._answered_whole(device, conversation, result)
        return result

    def _whole(self, messages: Sequence[tuple[str, str]], settings: dict[str, Any]
               ) -> tuple[str, str, dict[str, Any], list[tuple[str, str]]]:
        conversation = [(role, content) for role, content in messages]
        for role, content in conversation:
            if type(role) is not str or type(content) is not str:
                raise TypeError("messages must be (role, content) pairs of str")
        scheduler = self._scheduler
        deadline_s = settings.pop("deadline_s", None)
        options = scheduler._options(deadline_s, session=self._key, **settings)
        assert options is not None
        device = self._device_for("text_generation")
        with self._lock:
            if self._closed:
                raise RuntimeError("the session is closed")
        return scheduler._format_chat(conversation), device, options, conversation

    def _answered_whole(self, device: str, conversation: list[tuple[str, str]],
                        result: Result) -> None:
        self._ran("text_generation", device, result.device)
        if result.ok:
            with self._lock:
                self._history = [*conversation, ("assistant", result.text_output)]

    def _turn(self, message: str, settings: dict[str, Any]) -> tuple[str, str, dict[str, Any]]:
        if type(message) is not str:
            raise TypeError(f"message must be str, not {type(message).__name__}")
        scheduler = self._scheduler
        deadline_s = settings.pop("deadline_s", None)
        options = scheduler._options(deadline_s, session=self._key, **settings)
        assert options is not None
        device = self._device_for("text_generation")
        with self._lock:
            if self._closed:
                raise RuntimeError("the session is closed")
            conversation = [*self._history, ("user", message)]
        return scheduler._format_chat(conversation), device, options

    def _answered(self, device: str, message: str, result: Result) -> None:
        self._ran("text_generation", device, result.device)
        if result.ok:
            with self._lock:
                self._history += [("user", message), ("assistant", result.text_output)]

    def _chained(self, turn: Future[Result], kind: str, device: str,
                 message: str | None) -> Future[Result]:
        """A future that resolves after the session has seen the turn's result."""
        outer = _Turn(turn)

        def ran(done: concurrent.futures.Future[Result]) -> None:
            if done.cancelled():
                # Cancelled by close(): the turn's future says so, and so does this one.
                why = done.__dict__.get("_cancelled_by")
                if why is None or not outer._cancel_with(why):
                    outer.cancel()
                return
            error = done.exception()
            if error is not None:
                outer._finish(exception=error)
                return
            result = done.result()
            try:
                if message is None:
                    self._ran(kind, device, result.device)
                else:
                    self._answered(device, message, result)
            finally:
                outer._finish(result)

        turn.add_done_callback(ran)
        outer.add_done_callback(lambda o: turn.cancel() if o.cancelled() else None)
        return outer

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
    ) -> Future[Result]:
        """As Scheduler.submit, on the session's device."""
        device = self._device_for(kind)
        turn = self._scheduler.submit(kind, text, array, device=device)
        return self._chained(turn, kind, device, None)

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
