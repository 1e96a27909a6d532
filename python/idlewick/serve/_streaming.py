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
    strings applied (the task is cancelled at a stop), and how it ended.

    Only the end of the text that may begin a stop string is held back
    (shorter than the longest stop string); what is handed out is never
    looked at again, so the work per piece is bounded by the piece and
    the held-back end, not by the text before them (see `_StopStrings`).
    """

    def __init__(self, stream: Stream, stop: tuple[str, ...]) -> None:
        self._stream = stream
        self._pieces = aiter(stream)
        self._stops = _StopStrings(stop) if stop else None
        self._out: list[str] = []  # the text handed out, piece by piece
        self._held = ""  # received, not handed out: it may begin a stop string
        self._ended = False
        self.stopped = False  # ended at a stop string
        self.result: Result | None = None
        self.first_token_at: float | None = None
        self.last_token_at: float | None = None

    @property
    def text(self) -> str:
        """The text handed out so far."""
        if len(self._out) > 1:
            self._out = ["".join(self._out)]
        return self._out[0] if self._out else ""

    @property
    def match_steps(self) -> int:
        """Characters the stop-string matching has looked at: its work."""
        return 0 if self._stops is None else self._stops.steps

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
                out, self._held = self._held, ""
                if out:
                    self._out.append(out)
                    return out
                return None
            now = time.perf_counter()
            if self.first_token_at is None:
                self.first_token_at = now
            self.last_token_at = now
            out = self._take(piece)
            if out:
                self._out.append(out)
                return out
        return None

    def _take(self, piece: str) -> str:
        stops = self._stops
        if stops is None:
            return piece
        text = self._held + piece
        cut = stops.find(text, len(piece))
        if cut != -1:
            self._held = ""
            self.stopped = True
            self._ended = True
            self._stream.cancel()
            return text[:cut]
        end = len(text) - stops.held
        self._held = text[end:]
        return text[:end]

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


class _StopStrings:
    """Finds the first stop string in a text that comes piece by piece.

    The text before the last piece was searched already and held no stop
    string; of it only the held-back end matters, the longest end that
    begins some stop string (`held`). Per stop string, the longest end of
    the text that begins it is kept between pieces, so that a short piece
    (a token or a few) is matched character by character from there
    (Knuth-Morris-Pratt: at most two steps a character). A piece at least
    as long as the longest stop string but one is searched with str.find
    together with the held-back end, which is shorter than it; the ends
    that begin a stop string are then measured afresh over the piece's last
    characters. Either way the steps (`steps` counts them) are at most four
    a character of the text per stop string.
    """

    __slots__ = ("_borders", "_long", "_matched", "_stops", "held", "steps")

    def __init__(self, stops: tuple[str, ...]) -> None:
        self._stops = stops
        self._long = max(len(stop) for stop in stops) - 1
        # Per stop string, at each length k: the longest proper end of its
        # first k characters that is also its start.
        self._borders = [_borders(stop) for stop in stops]
        # Per stop string: the longest end of the text so far that begins it.
        self._matched = [0] * len(stops)
        self.held = 0  # characters at the end of the text that may begin one
        self.steps = 0

    def find(self, text: str, new: int) -> int:
        """Where the first stop string in `text` starts (-1: none); `text`
        is the held-back end followed by `new` new characters."""
        cut = -1
        if new >= self._long:
            for stop in self._stops:
                self.steps += len(text)
                at = text.find(stop)
                if at != -1 and (cut == -1 or at < cut):
                    cut = at
            if cut == -1:
                for i, stop in enumerate(self._stops):
                    begin = len(text) - len(stop) + 1
                    self._matched[i] = self._advance(i, 0, text, begin)[0]
        else:
            begin = len(text) - new
            for i in range(len(self._stops)):
                matched, at = self._advance(i, self._matched[i], text, begin)
                self._matched[i] = matched
                if at != -1 and (cut == -1 or at < cut):
                    cut = at
        if cut == -1:
            self.held = max(self._matched)
        return cut

    def _advance(self, i: int, matched: int, text: str, begin: int) -> tuple[int, int]:
        """Stop string i matched over text[begin:], `matched` of it matched
        before: how much of it the text's end matches, and where it first
        starts in the text whole (-1: nowhere)."""
        stop = self._stops[i]
        borders = self._borders[i]
        whole = len(stop)
        steps = 0
        for at in range(begin, len(text)):
            char = text[at]
            while matched and stop[matched] != char:
                matched = borders[matched]
                steps += 1
            steps += 1
            if stop[matched] == char:
                matched += 1
                if matched == whole:
                    self.steps += steps
                    return borders[matched], at + 1 - whole
        self.steps += steps
        return matched, -1


def _borders(stop: str) -> list[int]:
    """At each length k of `stop`: the longest proper end of stop[:k] that
    is also its start (Knuth-Morris-Pratt's failure function)."""
    borders = [0] * (len(stop) + 1)
    matched = 0
    for k in range(1, len(stop)):
        while matched and stop[matched] != stop[k]:
            matched = borders[matched]
        if stop[matched] == stop[k]:
            matched += 1
        borders[k + 1] = matched
    return borders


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
            # Cancelled under the request (the scheduler is closing): the
            # stream says so rather than end as if it were whole.
            yield _openai.cancelled().event()
        else:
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
    idlewick task unless it has ended.

    Any other cancel of the sending task is the server's stop, at its
    shutdown timeout: the stream then ends with an error event (code
    ``shutting_down``) and ``[DONE]``, never as if it were whole. The cancel
    meets the task at an await, where no event is half written: uvicorn
    writes an event in one go once its write buffer has drained.
    """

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
        started = written = False
        try:
            await send({"type": "http.response.start", "status": 200, "headers": _EVENTS})
            started = True
            async for event in events:
                await send({"type": "http.response.body", "body": event, "more_body": True})
            written = True
            watch.stop()
            await send({"type": "http.response.body", "body": b"", "more_body": False})
        except asyncio.CancelledError:
            task = asyncio.current_task()
            assert task is not None
            task.uncancel()
            if watch.gone:
                self._info["status"] = CLIENT_GONE
            else:
                watch.stop()  # a client leaving now cannot cancel the end
                if not started:
                    await _openai.error_response(_openai.stopping())(scope, receive, send)
                else:
                    if not written:
                        self._info["status"] = 503
                        await send({"type": "http.response.body", "more_body": True,
                                    "body": _openai.stopping().event() + _DONE})
                    await send({"type": "http.response.body", "body": b"",
                                "more_body": False})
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
