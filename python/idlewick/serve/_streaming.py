"""How a request lives while its answer is produced: the disconnect watch,
the stop strings of a streamed generation, the batching of one pass of the
event loop, and the server-sent event stream of a streamed answer.

A request's task is cancelled as soon as its client goes away: while a
request waits for its answer or streams it, a watcher (`Watch`) reads the
connection and cancels the request's asyncio task at the disconnect, which
cancels the idlewick task (a queued one never runs, a running generation
stops at its next step) and counts in ``cancelled_count``. An endpoint
awaits through `Watch.guard`, which turns that cancel into `ClientGone`;
`EventStream` holds a watch of its own while it sends.

A streamed generation (`Generation`) hands out its text with the stop
strings applied; `event_stream` turns it into the events of the answer,
their shapes given by the endpoint (see _openai.Chunks).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import time
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import TYPE_CHECKING, Any, ClassVar, TypeVar

from starlette.responses import Response

from idlewick.serve import _openai
from idlewick.serve._openai import CLIENT_GONE

if TYPE_CHECKING:
    from starlette.types import Receive, Scope, Send

    from idlewick._result import Result
    from idlewick._scheduler import Scheduler
    from idlewick._stream import Stream

__all__ = ["Batch", "ClientGone", "EventStream", "Generation", "Watch", "event_stream"]

T = TypeVar("T")

_EVENTS = [(b"content-type", b"text/event-stream; charset=utf-8"),
           (b"cache-control", b"no-cache"), (b"x-accel-buffering", b"no")]
_DONE = b"data: [DONE]\n\n"
# Requests older than this have a watcher reading their connection for a
# disconnect, started by a timer that runs every this long while requests
# are in flight: a request's task is cancelled at most twice this long after
# its client has gone.
_WATCH_AFTER_S = 0.005


class ClientGone(Exception):
    """The client closed the connection before its answer was complete."""


class Watch:
    """Cancels the request's asyncio task when its client disconnects.

    Made once the request's body has been read: the next message from the
    server is the disconnect (or, after the response, its end).
    """

    __slots__ = ("_finished", "_receive", "_task", "_watcher", "gone")

    def __init__(self, receive: Receive) -> None:
        self.gone = False
        self._finished = False
        task = asyncio.current_task()
        assert task is not None
        self._task = task
        self._receive = receive
        self._watcher: asyncio.Task[None] | None = None
        _Watches.of(task.get_loop()).add(self)

    def start(self) -> None:
        if not self._finished and self._watcher is None:
            self._watcher = self._task.get_loop().create_task(self._watch())

    async def _watch(self) -> None:
        while (await self._receive())["type"] != "http.disconnect":
            pass
        if not self._finished:
            self.gone = True
            self._task.cancel()

    def stop(self) -> None:
        self._finished = True
        if self._watcher is not None:
            self._watcher.cancel()

    async def guard(self, awaitable: Awaitable[T]) -> T:
        """Awaits `awaitable`; raises ClientGone when the client left meanwhile."""
        try:
            return await awaitable
        except asyncio.CancelledError:
            if not self.gone:
                raise
            self._task.uncancel()
            raise ClientGone from None


class _Watches:
    """The watches of one event loop, their watchers started by one timer.

    Most requests are answered within a period and never start a watcher;
    a timer per request would cost more than the rest of a short request's
    handling in the server. A disconnect before the watcher starts is the
    first thing it reads.
    """

    _of_loop: ClassVar[weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Watches]] = (
        weakref.WeakKeyDictionary())

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._new: list[Watch] = []  # made since the last tick
        self._due: list[Watch] = []  # made in the period before it: started at the next
        self._timer: asyncio.TimerHandle | None = None

    @classmethod
    def of(cls, loop: asyncio.AbstractEventLoop) -> _Watches:
        watches = cls._of_loop.get(loop)
        if watches is None:
            watches = cls._of_loop[loop] = cls(loop)
        return watches

    def add(self, watch: Watch) -> None:
        self._new.append(watch)
        if self._timer is None:
            self._timer = self._loop.call_later(_WATCH_AFTER_S, self._tick)

    def _tick(self) -> None:
        due, self._due, self._new = self._due, self._new, []
        for watch in due:
            watch.start()
        self._timer = (self._loop.call_later(_WATCH_AFTER_S, self._tick) if self._due
                       else None)


class Generation:
    """One streamed generation: its text piece by piece with the stop
    strings applied (the task is cancelled at a stop), and how it ended."""

    def __init__(self, stream: Stream, stop: tuple[str, ...]) -> None:
        self._stream = stream
        self._pieces = aiter(stream)
        self._stop = stop
        self._longest_stop = max((len(s) for s in stop), default=0)
        self._received = ""  # everything the device produced
        self._sent = 0  # characters of it handed out
        self._ended = False
        self.stopped = False  # ended at a stop string
        self.result: Result | None = None
        self.first_token_at: float | None = None
        self.last_token_at: float | None = None

    @property
    def text(self) -> str:
        """The text handed out so far."""
        return self._received[:self._sent]

    async def next(self) -> str | None:
        """The next text to hand out ("" never), None at the end; raises
        concurrent.futures.CancelledError when the task was cancelled."""
        while not self._ended:
            try:
                piece = await anext(self._pieces)
            except StopAsyncIteration:
                self._ended = True
                if not self.stopped:
                    self.result = self._stream.result(0)
                out = self._received[self._sent:]
                self._sent = len(self._received)
                if out:
                    return out
                return None
            now = time.perf_counter()
            if self.first_token_at is None:
                self.first_token_at = now
            self.last_token_at = now
            self._received += piece
            out = self._take()
            if out:
                return out
        return None

    def _take(self) -> str:
        received = self._received
        if not self._stop:
            out = received[self._sent:]
            self._sent = len(received)
            return out
        # Look for a stop string from where one could start that was not
        # complete at the last look.
        start = max(0, self._sent - self._longest_stop + 1)
        cut = -1
        for stop in self._stop:
            at = received.find(stop, start)
            if at != -1 and (cut == -1 or at < cut):
                cut = at
        if cut != -1:
            out = received[self._sent:cut]
            self._received = received[:cut]
            self._sent = cut
            self.stopped = True
            self._ended = True
            self._stream.cancel()
            return out
        # Hold back an end that may begin a stop string.
        hold = 0
        for stop in self._stop:
            for length in range(min(len(stop) - 1, len(received) - self._sent), hold, -1):
                if received.endswith(stop[:length]):
                    hold = length
                    break
        end = len(received) - hold
        out = received[self._sent:end]
        self._sent = end
        return out

    def close(self) -> None:
        """Cancels the task unless it has ended."""
        self._stream.cancel()

    @property
    def failed(self) -> bool:
        return self.result is not None and not self.result.ok

    def decode_seconds(self) -> float | None:
        if self.first_token_at is None or self.last_token_at is None:
            return None
        return self.last_token_at - self.first_token_at


class Batch:
    """Queues the tasks of one pass of the event loop together.

    Each task queued wakes its device's worker when the worker sleeps, and
    a wake-up costs more than the rest of the enqueue (tens of
    microseconds between processors of a virtual machine). The requests
    that arrive together are handled in one pass of the loop; their tasks
    are queued back to back at the start of the next pass, so that their
    worker is woken once for all of them instead of once each.
    """

    def __init__(self, scheduler: Scheduler) -> None:
        self._scheduler = scheduler
        self._waiting: list[tuple[asyncio.Future[Result], str, str, dict[str, Any]]] = []

    async def run(self, kind: str, text: str, settings: dict[str, Any]) -> Result:
        """As Scheduler.run, the task queued with the others of this pass."""
        loop = asyncio.get_running_loop()
        started: asyncio.Future[Result] = loop.create_future()
        if not self._waiting:
            loop.call_soon(self._flush)
        self._waiting.append((started, kind, text, settings))
        return await started

    def _flush(self) -> None:
        waiting, self._waiting = self._waiting, []
        scheduler = self._scheduler
        tasks = []
        for started, kind, text, settings in waiting:
            if started.done():  # its request was cancelled meanwhile
                continue
            try:
                tasks.append((started, kind, text, scheduler._options(**settings)))
            except Exception as error:  # noqa: BLE001 - a setting refused: the request's
                started.set_exception(error)
        scheduler._completer.enqueue_all_for(tasks)


def event_stream(generation: Generation, first: str | None, chunks: _openai.Chunks,
                 finish_reason: Callable[[int, bool], str], info: dict[str, Any],
                 on_end: Callable[[bool], None]) -> EventStream:
    """The response of a streamed generation whose first text is `first`:
    the `chunks`' opening, a chunk per text, their final events (given the
    finish reason, from the token count and whether a stop string ended
    it) or an error event, then ``[DONE]``. `on_end` is told whether the
    whole answer went out."""
    opening, chunk, final = chunks.opening, chunks.chunk, chunks.final

    async def events() -> AsyncIterator[bytes]:
        if opening:
            yield opening
        text = first
        try:
            while text is not None:
                yield chunk(text)
                text = await generation.next()
        except concurrent.futures.CancelledError:
            return  # cancelled under the request (the scheduler is closing)
        result = generation.result
        if result is not None and not result.ok:
            yield _openai.failure(result).event()
        else:
            tokens = _openai.count_tokens(result, generation.text)
            info["tokens"] = tokens
            for event in final(finish_reason(tokens, generation.stopped), tokens):
                yield event
            info["answered"] = True
        yield _DONE

    def cleanup() -> None:
        generation.close()
        info.setdefault("tokens", _openai.count_tokens(generation.result, generation.text))
        info["decode_s"] = generation.decode_seconds()
        if generation.result is not None:
            info["device"] = generation.result.device
        on_end(bool(info.get("answered")) and info.get("status") != CLIENT_GONE)

    return EventStream(events(), info, cleanup)


class EventStream(Response):
    """A server-sent event stream that cancels its generation when the
    client goes away: the watcher cancels the sending task, and `cleanup`
    (run however the stream ends, or if it never starts) cancels the
    idlewick task unless it has ended."""

    def __init__(self, events: AsyncIterator[bytes], info: dict[str, Any],
                 cleanup: Callable[[], None]) -> None:
        self._events = events
        self._info = info
        self._cleanup = cleanup
        self.status_code = 200
        self.background = None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        events = self._events
        watch = Watch(receive)
        try:
            await send({"type": "http.response.start", "status": 200, "headers": _EVENTS})
            async for event in events:
                await send({"type": "http.response.body", "body": event, "more_body": True})
            watch.stop()
            await send({"type": "http.response.body", "body": b"", "more_body": False})
        except asyncio.CancelledError:
            if not watch.gone:
                raise
            task = asyncio.current_task()
            assert task is not None
            task.uncancel()
            self._info["status"] = CLIENT_GONE
        finally:
            watch.stop()
            try:
                await _aclose(events)
            finally:
                self._cleanup()


async def _aclose(events: AsyncIterator[bytes]) -> None:
    close = getattr(events, "aclose", None)
    if close is not None:
        await close()
