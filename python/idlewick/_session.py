"""Session: a chat that stays on the device of its first turn.

A plain client of the scheduler: each turn is a task pinned to the
session's device, and the turn's `Result.device` tells where it ran. A chat
turn (`send`, `stream`, their asyncio forms and the `*_conversation` ones)
formats the whole conversation with the model's chat template and carries
the session's key, under which a llama.cpp device keeps the conversation's
decoded state: a later turn decodes only what is new since the last one.
Closing the session frees that state.

Chat turns go out one at a time, in the order they were sent. A turn sent
while an earlier one is out waits in the session (`_waiting`), unformatted.
When the turn out is over, the session formats the next one with the
history as it then stands (every earlier turn and its answer) and queues
it, on the thread that ended the turn before: the completer thread (or the
thread that claimed the result in `result()`) for a future or a stream, the
awaiting coroutine's loop for an await. That is a format and an enqueue,
never a wait. So `history` is always what the model saw. A turn that fails
or is cancelled adds nothing to it.

A waiting turn's deadline counts from the call that sent it: it goes out
with what is left, and fails ("deadline exceeded: ...", as a queued task
does) at its deadline while it still waits. The core's deadline timer
cannot fire it, as it is no task yet; one thread for the whole process
(`_Deadlines`) does, and runs only while some waiting turn has a deadline.

Threads and locks: `_lock` guards the device, the moves, the history, the
queue and each turn's `state`. It is held while a turn is formatted and
queued (the completer takes its own lock inside it, never the other way),
never while a future, a stream or an await is completed. It is re-entrant:
a stream that the collector drops cancels itself through it, on whatever
thread the collection runs.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import heapq
import itertools
import math
import os
import threading
import time
import uuid
import weakref
from typing import TYPE_CHECKING, Any, NamedTuple

from idlewick._completer import ClosedUnfinished, SchedulerClosed
from idlewick._future import Future
from idlewick._result import Result
from idlewick._stream import Feed, Stream

if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import TracebackType

    import numpy.typing

    from idlewick._completer import Completer
    from idlewick._scheduler import Scheduler

WAITING_REASON = "waiting for the session's previous turn"
"""The ``held_reason`` of a chat turn that waits behind an earlier one."""


class SessionClosed(RuntimeError, concurrent.futures.CancelledError):
    """The session was closed while the turn waited behind an earlier one,
    so it was never sent. Also a concurrent.futures.CancelledError, as what
    the scheduler's close() ends unfinished is."""


class Move(NamedTuple):
    """A session changing device: from where, to where, and why."""

    from_device: str
    to_device: str
    reason: str


class _Turn(Future["Result"]):
    """A session turn's future: done once the session has seen the turn's
    result.

    It is completed by a callback of its task's future (`_task`), so a
    thread that waits for it waits in that future first, which claims the
    result on the waiting thread (a done-callback on the completer thread
    may wait for a turn too). A chat turn waiting behind earlier sends
    (`_ahead`: the one right before it) cannot go out while the completer
    thread waits for it: there, it waits in their tasks first, oldest
    first, and the end of each sends the next. Any other thread waits for
    the turn alone, so that its cancel, its deadline or the session's close
    ends the wait.
    """

    _task: Future[Result] | None = None  # set when the turn goes out
    _ahead: _Turn | None = None  # while it waits
    _completer: Completer | None = None  # a waiting chat turn's

    def _wait_for_turn(self, timeout: float | None) -> float | None:
        """Waits up to `timeout` in the tasks' result(); returns what is left of `timeout`."""
        if self.done():
            return timeout
        started = time.monotonic()
        chain = [self]
        completer = self._completer
        if completer is not None and completer.thread is threading.current_thread():
            while (ahead := chain[-1]._ahead) is not None:
                chain.append(ahead)
        left = timeout
        for turn in reversed(chain):
            task = turn._task
            if task is not None and not turn.done():
                try:
                    task.result(left)
                except Exception:  # noqa: BLE001, S110 - a time-out, or a failure: its future tells
                    pass
            if timeout is not None:
                left = max(0.0, timeout - (time.monotonic() - started))
        return left

    @property
    def held_reason(self) -> str | None:
        if self.done():
            return None
        task = self._task
        return WAITING_REASON if task is None else task.held_reason

    def result(self, timeout: float | None = None) -> Result:
        return super().result(self._wait_for_turn(timeout))

    def exception(self, timeout: float | None = None) -> BaseException | None:
        return super().exception(self._wait_for_turn(timeout))


def _settle(turn: Future[Result], done: concurrent.futures.Future[Result]) -> None:
    """Completes `turn` as its task's future `done` ended."""
    if done.cancelled():
        # Cancelled by close(): the task's future says so, and so does this one.
        why = done.__dict__.get("_cancelled_by")
        if why is None or not turn._cancel_with(why):
            turn.cancel()
        return
    error = done.exception()
    if error is not None:
        turn._finish(exception=error)
    else:
        turn._finish(done.result())


# A chat turn's state (guarded by its session's lock): waiting in the
# session; out (sent to its device, or, awaited, given the go); or ended
# without being sent (cancelled or past its deadline while it waited, or its
# session closed).
_WAITING, _OUT, _UNSENT = "waiting", "out", "unsent"


class _Chat:
    """One chat turn, from the call that sends it until the session has its
    answer. The subclasses are the caller's ways to have it: a future, a
    stream, an await."""

    def __init__(self, session: Session, message: str | None,
                 messages: list[tuple[str, str]] | None, settings: dict[str, Any]) -> None:
        if message is not None and type(message) is not str:
            raise TypeError(f"message must be str, not {type(message).__name__}")
        scheduler = session._scheduler
        options = scheduler._options(settings.pop("deadline_s", None), session=session._key,
                                     **settings)
        assert options is not None
        self.session = session
        self.message = message  # added to the history; None for a whole conversation
        self.messages = messages
        self.deadline_ms: int | None = options.pop("deadline_ms", None)
        self.options = options  # the enqueue's, but the deadline
        self.sent_at = time.monotonic()
        self.deadline_at = (None if self.deadline_ms is None
                            else self.sent_at + self.deadline_ms / 1000)
        self.state = _WAITING
        self.waited = False  # queued behind an earlier turn
        self.device = ""
        self.conversation: list[tuple[str, str]] = []  # what its device was sent

    def late(self) -> Result | None:
        """The failed Result of a turn past its deadline; None while in time."""
        if self.deadline_at is None:
            return None
        now = time.monotonic()
        if now < self.deadline_at:
            return None
        waited_ms = (now - self.sent_at) * 1000
        return Result(0, "failed", "", None,
                      f"deadline exceeded: the turn waited {waited_ms:.0f} ms for the "
                      "session's earlier turns and was never sent", waited_ms, 0.0, 0, 0, 0)

    def prepare(self) -> tuple[str, str, dict[str, Any]]:
        """The prompt, device and enqueue options of the turn sent now, with
        the history as it stands (the session's lock held)."""
        session = self.session
        self.device = session._pick_device("text_generation")
        self.conversation = (self.messages if self.messages is not None
                             else [*session._history, ("user", self.message or "")])
        options = self.options
        if self.deadline_at is not None and self.deadline_ms is not None:
            left_ms = math.ceil((self.deadline_at - time.monotonic()) * 1000)
            options = {**options, "deadline_ms": min(self.deadline_ms, max(1, left_ms))}
        return session._scheduler._format_chat(self.conversation), self.device, options

    def begin(self, completer: Completer) -> None:
        """Sends the turn (the session's lock held); raises as the scheduler's
        enqueue does, with nothing sent."""
        raise NotImplementedError

    # A turn held back behind an earlier one is counted by the completer
    # (hold_back), so that close(wait=True) waits for it; `counted` says the
    # count is still the turn's. It ends once: handed to the call that sends
    # the turn (take_count), or let go when the turn ends unsent.
    counted = False

    def take_count(self) -> bool:
        """True once, for the turn still counted; the caller ends the count."""
        return bool(self.__dict__.pop("counted", False))  # one atomic step

    def release_count(self) -> None:
        if self.take_count():
            self.session._scheduler._completer.let_go()

    def behind(self, turn: _Chat) -> None:
        """The turn waits right behind `turn` (the session's lock held)."""

    def went_out(self) -> None:
        """Called once the turn is out, without the lock."""

    def end_unsent(self, outcome: Result | BaseException) -> None:
        """Ends the turn that never went out, without the lock."""
        raise NotImplementedError

    def answered(self, result: Result) -> None:
        """Records the answer of the turn out; a failed one adds nothing."""
        session = self.session
        session._ran("text_generation", self.device, result.device)
        if result.ok:
            with session._lock:
                session._history = [*self.conversation, ("assistant", result.text_output)]


class _Sent(_Chat):
    """A turn of send(): its future."""

    def __init__(self, session: Session, message: str | None,
                 messages: list[tuple[str, str]] | None, settings: dict[str, Any]) -> None:
        super().__init__(session, message, messages, settings)
        self.future = _Turn()
        self.future.add_done_callback(self._cancelled)

    def begin(self, completer: Completer) -> None:
        prompt, device, options = self.prepare()
        self.future._task = completer.submit("text_generation", prompt, None, device, options,
                                             held_back=self.take_count())

    def behind(self, turn: _Chat) -> None:
        self.future._completer = self.session._scheduler._completer
        if isinstance(turn, _Sent):
            self.future._ahead = turn.future

    def went_out(self) -> None:
        self.future._ahead = None
        task = self.future._task
        assert task is not None
        task.add_done_callback(self._ran)

    def end_unsent(self, outcome: Result | BaseException) -> None:
        self.future._ahead = None
        if isinstance(outcome, Result):
            self.future._finish(outcome)
        elif isinstance(outcome, concurrent.futures.CancelledError):
            self.future._cancel_with(outcome)
        else:
            self.future._finish(exception=outcome)

    def _ran(self, done: concurrent.futures.Future[Result]) -> None:
        try:
            if not done.cancelled() and done.exception() is None:
                self.answered(done.result())
        finally:
            # The next turn goes out before this future completes: a
            # done-callback of it may wait for the next.
            self.session._release(self)
            _settle(self.future, done)

    def _cancelled(self, future: concurrent.futures.Future[Result]) -> None:
        if future.cancelled() and not self.session._drop(self):
            task = self.future._task
            if task is not None:
                task.cancel()


class _Streamed(_Chat):
    """A turn of stream(): its Feed, made before the task so that the
    stream can be read (and cancelled) while the turn waits."""

    def __init__(self, session: Session, message: str | None,
                 messages: list[tuple[str, str]] | None, settings: dict[str, Any]) -> None:
        super().__init__(session, message, messages, settings)
        self.feed = Feed(self._answered, self._ended)
        # Not the stream itself: a stream nobody holds must be collected (and cancel).
        self.stream: weakref.ref[_ChatStream] | None = None

    def begin(self, completer: Completer) -> None:
        prompt, device, options = self.prepare()
        task_id, _ = completer.stream("text_generation", prompt, device, options,
                                      feed=self.feed, held_back=self.take_count())
        stream = None if self.stream is None else self.stream()
        if stream is not None:
            stream.task_id = task_id

    def end_unsent(self, outcome: Result | BaseException) -> None:
        self.feed.end(outcome)

    def _answered(self, result: Result) -> None:
        if self.state is _OUT:
            self.answered(result)

    def _ended(self) -> None:
        self.session._release(self)


class _ChatStream(Stream):
    """A chat turn's stream, handed out when the turn is sent; its task is
    queued, and `task_id` set, when the turn goes out."""

    def __init__(self, completer: Completer, turn: _Streamed) -> None:
        super().__init__(completer.cancel, 0, turn.feed)
        self._turn = turn
        turn.stream = weakref.ref(self)

    def cancel(self) -> bool:
        if self._turn.session._drop(self._turn):
            self._feed.end(concurrent.futures.CancelledError())
            return True
        return self.task_id != 0 and super().cancel()  # 0: never sent


class _Awaited(_Chat):
    """A turn of an awaiting coroutine, which sends it itself on its loop
    when given the go (`go`: None to send it; a Result or an exception ends
    it unsent)."""

    def __init__(self, session: Session, message: str | None,
                 messages: list[tuple[str, str]] | None, settings: dict[str, Any]) -> None:
        super().__init__(session, message, messages, settings)
        self.loop = asyncio.get_running_loop()
        self.go: asyncio.Future[Result | BaseException | None] = self.loop.create_future()

    def begin(self, completer: Completer) -> None:
        pass  # the coroutine sends it

    def went_out(self) -> None:
        if self.waited and not self._signal(None):
            self.release_count()  # its loop is closed: it never runs
            self.session._release(self)

    def end_unsent(self, outcome: Result | BaseException) -> None:
        self._signal(outcome)

    def _signal(self, outcome: Result | BaseException | None) -> bool:
        try:
            self.loop.call_soon_threadsafe(_set_go, self.go, outcome)
        except RuntimeError:
            return False  # the loop is closed
        return True


def _set_go(go: asyncio.Future[Result | BaseException | None],
            outcome: Result | BaseException | None) -> None:
    if not go.done():
        go.set_result(outcome)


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
    completes. Chat turns go to the device one at a time, in the order they
    are sent (an awaited one when its coroutine starts): a turn sent while
    another is out waits for it, and goes out formatted with every earlier
    turn and its answer, so ``history`` is always what the model saw.
    ``close()`` (or leaving ``with``) frees the conversation's state on its
    device.

    Thread-safe; the device, the moves and the history are updated before
    the future of the turn that revealed them resolves.
    """

    def __init__(self, scheduler: Scheduler, system: str | None = None,
                 device: str | None = None) -> None:
        self._scheduler = scheduler
        self._lock = threading.RLock()
        self._device: str | None = device  # guarded by _lock
        self._moves: list[Move] = []  # guarded by _lock
        self._history: list[tuple[str, str]] = []  # guarded by _lock
        if system is not None:
            self._history.append(("system", system))
        self._key = uuid.uuid4().hex  # the device's name for this conversation
        self._closed = False  # guarded by _lock
        self._out: _Chat | None = None  # the chat turn out; guarded by _lock
        # Chat turns sent behind it, oldest first; guarded by _lock. A turn
        # that ended while it waited stays until the queue reaches it.
        self._waiting: collections.deque[_Chat] = collections.deque()

    def __enter__(self) -> Session:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        """Frees the conversation's state on its device; idempotent.

        A chat turn out completes as usual; the turns waiting behind it are
        never sent: their futures are cancelled, and they, their streams and
        awaits raise SessionClosed (a concurrent.futures.CancelledError).
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
            unsent = [turn for turn in self._waiting if turn.state is _WAITING]
            for turn in unsent:
                turn.state = _UNSENT
            self._waiting.clear()
        for turn in unsent:
            turn.release_count()
            if turn.deadline_at is not None:
                _deadlines.remove(turn)
            turn.end_unsent(SessionClosed("the session was closed before the turn was sent"))
        self._scheduler._drop_session(self._key)

    @property
    def history(self) -> list[tuple[str, str]]:
        """(role, content) of every message so far, oldest first (a copy)."""
        with self._lock:
            return list(self._history)

    # --- chat turns ------------------------------------------------------------------

    def send(self, message: str, **settings: Any) -> Future[Result]:
        """Sends the user's `message`; the future resolves to the answer's
        Result once the answer is in ``history``. Settings as Scheduler.submit.

        Sent while an earlier chat turn is out, the turn waits for it (its
        ``held_reason`` says so): the future is returned at once, and what
        refuses the turn when it goes out (QueueFull, a closed scheduler)
        fails the future instead of raising here."""
        turn = _Sent(self, message, None, settings)
        self._enter(turn)
        return turn.future

    async def asend(self, message: str, **settings: Any) -> Result:
        """As send, awaited; cancelling the coroutine cancels the turn."""
        return await self._awaited(_Awaited(self, message, None, settings))

    def stream(self, message: str, **settings: Any) -> Stream:
        """As send, the answer arriving piece by piece (``for`` or ``async for``)."""
        return self._streamed(_Streamed(self, message, None, settings))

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
        messages alone. In order with the session's other chat turns.
        Settings as Scheduler.submit."""
        return self._streamed(_Streamed(self, None, _conversation(messages), settings))

    async def asend_conversation(self, messages: Sequence[tuple[str, str]],
                                 **settings: Any) -> Result:
        """As stream_conversation, the answer awaited whole."""
        return await self._awaited(_Awaited(self, None, _conversation(messages), settings))

    # --- the order of chat turns ------------------------------------------------------

    def _streamed(self, turn: _Streamed) -> Stream:
        stream = _ChatStream(self._scheduler._completer, turn)
        self._enter(turn)
        return stream

    async def _awaited(self, turn: _Awaited) -> Result:
        self._enter(turn)
        try:
            if turn.waited:
                outcome = await turn.go
                if isinstance(outcome, BaseException):
                    raise outcome
                if outcome is not None:
                    return outcome
            with self._lock:
                late = turn.late()
                prepared = turn.prepare() if late is None else None
            if prepared is None:
                assert late is not None
                return late
            prompt, device, options = prepared
            try:
                result = await self._scheduler._completer.run(
                    "text_generation", prompt, None, device, options,
                    held_back=turn.take_count())
            except SchedulerClosed as error:
                if not turn.waited or isinstance(error, ClosedUnfinished):
                    raise
                raise _closed_unsent() from error
            turn.answered(result)
            return result
        finally:
            if not self._drop(turn):
                turn.release_count()  # went out, but was cancelled before it was sent
                self._release(turn)

    def _enter(self, turn: _Chat) -> None:
        """Sends `turn` now when no chat turn is out (raising, with nothing
        sent, as the scheduler does), else queues it behind the last one."""
        with self._lock:
            if self._closed:
                raise RuntimeError("the session is closed")
            if self._out is None and not self._waiting:
                turn.state = _OUT  # before begin(): a cancel meanwhile is a task's cancel
                try:
                    turn.begin(self._scheduler._completer)
                except BaseException:
                    turn.state = _UNSENT
                    raise
                self._out = turn
            else:
                # Counted as submitted: close(wait=True) waits for it too.
                self._scheduler._completer.hold_back()
                turn.counted = True
                previous = self._waiting[-1] if self._waiting else self._out
                if previous is not None:
                    turn.behind(previous)
                turn.waited = True
                self._waiting.append(turn)
        if not turn.waited:
            turn.went_out()
        elif turn.deadline_at is not None:
            _deadlines.add(turn)

    def _drop(self, turn: _Chat) -> bool:
        """Ends `turn` unsent if it still waits (its caller tells its own);
        False when it went out or ended already."""
        with self._lock:
            if turn.state is not _WAITING:
                return False
            turn.state = _UNSENT
        turn.release_count()
        if turn.deadline_at is not None:
            _deadlines.remove(turn)
        return True

    def _expire(self, turn: _Chat) -> None:
        """Fails a waiting turn at its deadline (from the deadline thread)."""
        late = turn.late()
        if late is not None and self._drop(turn):
            turn.end_unsent(late)

    def _release(self, turn: _Chat) -> None:
        """The turn out is over: the next waiting one goes out."""
        with self._lock:
            if self._out is not turn:
                return
            self._out = None
        self._send_next()

    def _send_next(self) -> None:
        """Sends the oldest waiting turn, once no turn is out. One that cannot
        go (past its deadline, refused) ends unsent and the next is tried;
        they are told after the one that goes out is out, as a done-callback
        of theirs may wait for it."""
        unsent: list[tuple[_Chat, Result | BaseException]] = []
        try:
            while True:
                with self._lock:
                    if self._out is not None or not self._waiting:
                        return
                    turn = self._waiting.popleft()
                    if turn.state is not _WAITING:
                        continue
                    outcome: Result | BaseException | None = turn.late()
                    if outcome is None:
                        turn.state = _OUT
                        try:
                            turn.begin(self._scheduler._completer)
                            self._out = turn
                        except SchedulerClosed:
                            outcome = _closed_unsent()
                        except Exception as error:  # noqa: BLE001 - QueueFull and the like
                            outcome = error
                    if outcome is not None:
                        turn.state = _UNSENT
                        turn.release_count()  # taken already if it was refused
                if turn.deadline_at is not None:
                    _deadlines.remove(turn)
                if outcome is None:
                    turn.went_out()
                    return
                unsent.append((turn, outcome))
        finally:
            for turn, outcome in unsent:
                turn.end_unsent(outcome)

    # --- any task kind ------------------------------------------------------------------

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
        task = self._scheduler.submit(kind, text, array, device=device)
        turn = _Turn()
        turn._task = task

        def ran(done: concurrent.futures.Future[Result]) -> None:
            try:
                if not done.cancelled() and done.exception() is None:
                    self._ran(kind, device, done.result().device)
            finally:
                _settle(turn, done)

        task.add_done_callback(ran)
        turn.add_done_callback(lambda t: task.cancel() if t.cancelled() else None)
        return turn

    async def run(
        self, kind: str, text: str = "", array: numpy.typing.ArrayLike | None = None
    ) -> Result:
        """As Scheduler.run, on the session's device."""
        device = self._device_for(kind)
        result = await self._scheduler.run(kind, text, array, device=device)
        self._ran(kind, device, result.device)
        return result

    def _device_for(self, kind: str) -> str:
        with self._lock:
            return self._pick_device(kind)

    def _pick_device(self, kind: str) -> str:
        """The device for the next turn, moving first if the current one is
        out (the lock held)."""
        scheduler = self._scheduler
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


def _conversation(messages: Sequence[tuple[str, str]]) -> list[tuple[str, str]]:
    conversation = [(role, content) for role, content in messages]
    for role, content in conversation:
        if type(role) is not str or type(content) is not str:
            raise TypeError("messages must be (role, content) pairs of str")
    return conversation


def _closed_unsent() -> ClosedUnfinished:
    return ClosedUnfinished("the scheduler was closed before the session's turn was sent")


class _Deadlines:
    """Fails waiting chat turns at their deadlines: one thread for every
    session of the process, started with the first deadline to watch, gone
    when none is left. A turn that goes out or ends is taken off at once,
    so the heap holds no more than the waiting turns with deadlines."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._heap: list[tuple[float, int, _Chat]] = []  # guarded by _lock
        self._order = itertools.count()  # ties by arrival; turns are not ordered
        self._thread: threading.Thread | None = None  # guarded by _lock

    def add(self, turn: _Chat) -> None:
        assert turn.deadline_at is not None
        with self._lock:
            heapq.heappush(self._heap, (turn.deadline_at, next(self._order), turn))
            if self._thread is None:
                self._start()
            elif self._heap[0][2] is turn:
                self._changed.notify()

    def remove(self, turn: _Chat) -> None:
        with self._lock:
            for i, entry in enumerate(self._heap):
                if entry[2] is turn:
                    last = self._heap.pop()
                    if i < len(self._heap):
                        self._heap[i] = last
                        heapq.heapify(self._heap)
                    if i == 0:
                        self._changed.notify()
                    return

    def _start(self) -> None:
        self._thread = threading.Thread(target=self._serve, name="idlewick-turn-deadlines",
                                        daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            with self._lock:
                while True:
                    if not self._heap:
                        self._thread = None
                        return
                    at, _, turn = self._heap[0]
                    left = at - time.monotonic()
                    if left <= 0:
                        heapq.heappop(self._heap)
                        break
                    self._changed.wait(left)
            turn.session._expire(turn)

    def restart_in_child(self) -> None:
        """After fork(): the thread is gone, and its lock may be held."""
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._thread = None
        if self._heap:
            self._start()


_deadlines = _Deadlines()

if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_deadlines.restart_in_child)
