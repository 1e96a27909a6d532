"""The server's ASGI application: OpenAI's endpoints over one Scheduler.

Starlette routes the requests; this file holds the endpoints and an outer
ASGI layer that checks the API key, logs one line per request and records
its metrics. Everything runs on the server's one event loop: results come
back through the package's completion path (one wake-up of the loop per
batch of results), streams through `Stream`'s ``async for``.

A request's task is cancelled as soon as its client goes away: while a
request waits for its answer or streams it, a watcher reads the connection
and cancels the request's asyncio task at the disconnect, which cancels the
idlewick task (a queued one never runs, a running generation stops at its
next step) and counts in ``cancelled_count``. A streamed answer starts its
response only once the first text (or the end) is there, so that a request
the device refuses (a prompt too long for the context) still gets its 400.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import functools
import hmac
import itertools
import logging
import math
import secrets
import sys
import time
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable, Coroutine
from typing import TYPE_CHECKING, Any, TextIO, TypeVar

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from idlewick._completer import SchedulerClosed
from idlewick._scheduler import QueueFull
from idlewick.serve import _openai
from idlewick.serve._conversations import Conversation, Conversations, Message
from idlewick.serve._metrics import ServerMetrics

if TYPE_CHECKING:
    from starlette.types import Message as AsgiMessage
    from starlette.types import Receive, Scope, Send

    from idlewick._result import Result
    from idlewick._scheduler import Scheduler
    from idlewick._stream import Stream

__all__ = ["AccessLog", "Server"]

# Faults of the server itself are logged where uvicorn logs its own.
uvicorn_log = logging.getLogger("uvicorn.error")

T = TypeVar("T")

ENDPOINTS = ("/v1/chat/completions", "/v1/completions", "/v1/embeddings", "/v1/models",
             "/health", "/metrics")
_JSON = [(b"content-type", b"application/json")]
_EVENTS = [(b"content-type", b"text/event-stream; charset=utf-8"),
           (b"cache-control", b"no-cache"), (b"x-accel-buffering", b"no")]
_DONE = b"data: [DONE]\n\n"
# Set on a request that ended because its client went away (nginx's code).
CLIENT_GONE = 499
# Requests older than this have a watcher reading their connection for a
# disconnect, started by a timer that runs every this long while requests
# are in flight: a request's task is cancelled at most twice this long after
# its client has gone.
_WATCH_AFTER_S = 0.005


class _Json(Response):
    """A JSON response, its headers made directly."""

    def __init__(self, body: bytes, status: int = 200,
                 headers: dict[str, str] | None = None) -> None:
        self.body = body
        self.status_code = status
        self.background = None
        self.raw_headers = [(b"content-length", str(len(body)).encode()), *_JSON]
        if headers:
            self.raw_headers += [(k.lower().encode("latin-1"), v.encode("latin-1"))
                                 for k, v in headers.items()]

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        # Notes itself what Server.__call__'s `sending` would note of it, so
        # that the server hands it uvicorn's own send: the answer to most
        # requests then costs two calls less.
        info = scope.get("idlewick")
        if info is not None:
            info["status"] = self.status_code
            info["started"] = True
        await send({"type": "http.response.start", "status": self.status_code,
                    "headers": self.raw_headers})
        if info is not None:
            info["ended"] = True
        await send({"type": "http.response.body", "body": self.body})


def _json_response(value: Any, status: int = 200) -> Response:
    return _Json(_openai.dumps(value).encode(), status)


def _error_response(error: _openai.ApiError) -> Response:
    return _Json(error.body(), error.status, error.headers)


def _client_gone(info: dict[str, Any]) -> Response:
    """The (never sent) answer to a client that went away; logged as such."""
    info["status"] = CLIENT_GONE
    return Response(status_code=CLIENT_GONE)


def _failure(result: Result, param: str = "messages") -> _openai.ApiError:
    """The error status and body for a task that came back failed; `param`
    names the request's input."""
    message = result.error_message
    if ("tokens long" in message or "does not fit the context" in message
            or "text_input is too long" in message or "cannot hold this task" in message):
        return _openai.ApiError(400, message, param=param, code="context_length_exceeded")
    if "yields no tokens" in message or "could not be tokenized" in message:
        return _openai.ApiError(400, message, param=param, code="invalid_value")
    if "deadline exceeded" in message:
        return _openai.ApiError(504, message, type="server_error", code="timeout")
    return _openai.ApiError(500, message or "the task failed", type="server_error")


class _ClientGone(Exception):
    """The client closed the connection before its answer was complete."""


class _Watch:
    """Cancels the request's asyncio task when its client disconnects.

    Made once the request's body has been read: the next message from the
    server is the disconnect (or, after the response, its end).
    """

    __slots__ = ("gone", "_finished", "_task", "_receive", "_watcher")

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
        """Awaits `awaitable`; raises _ClientGone when the client left meanwhile."""
        try:
            return await awaitable
        except asyncio.CancelledError:
            if not self.gone:
                raise
            self._task.uncancel()
            raise _ClientGone from None


class _Watches:
    """The watches of one event loop, their watchers started by one timer.

    Most requests are answered within a period and never start a watcher;
    a timer per request would cost more than the rest of a short request's
    handling in this file. A disconnect before the watcher starts is the
    first thing it reads.
    """

    _of_loop: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Watches] = (
        weakref.WeakKeyDictionary())

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._new: list[_Watch] = []  # made since the last tick
        self._due: list[_Watch] = []  # made in the period before it: started at the next
        self._timer: asyncio.TimerHandle | None = None

    @classmethod
    def of(cls, loop: asyncio.AbstractEventLoop) -> _Watches:
        watches = cls._of_loop.get(loop)
        if watches is None:
            watches = cls._of_loop[loop] = cls(loop)
        return watches

    def add(self, watch: _Watch) -> None:
        self._new.append(watch)
        if self._timer is None:
            self._timer = self._loop.call_later(_WATCH_AFTER_S, self._tick)

    def _tick(self) -> None:
        due, self._due, self._new = self._due, self._new, []
        for watch in due:
            watch.start()
        self._timer = (self._loop.call_later(_WATCH_AFTER_S, self._tick) if self._due
                       else None)


class _Generation:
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


class _Batch:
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


class AccessLog:
    """One line per request, with the time, written in batches: the lines
    of one pass of the event loop go out in one write, stamped with the
    time of that write (the same millisecond, to well within one)."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._lines: list[str] = []
        self._second = -1
        self._stamp = ""

    def write(self, line: str) -> None:
        if not self._lines:
            try:
                asyncio.get_running_loop().call_soon(self._flush)
            except RuntimeError:  # no loop: at once
                self._lines.append(line)
                self._flush()
                return
        self._lines.append(line)

    def _flush(self) -> None:
        lines, self._lines = self._lines, []
        now = time.time()
        second = int(now)
        if second != self._second:
            self._second = second
            self._stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(second))
        stamp = f"{self._stamp}.{int(now * 1000) % 1000:03d} "
        try:
            self._stream.write(stamp + f"\n{stamp}".join(lines) + "\n")
            self._stream.flush()
        except (OSError, ValueError):
            pass  # a closed or broken stream loses its lines, never a request


class Server:
    """The ASGI application of `idlewick serve` over a started Scheduler.

    `model` names the model in /v1/models and in answers; `api_key`, when
    set, is required as ``Authorization: Bearer KEY`` everywhere but
    /health; bodies over `max_body_bytes` get 413; `max_sessions` bounds the
    chat sessions kept for conversations (see _conversations.py);
    `max_tokens` is the answer length of a request that does not say;
    `on_start` is called once the ASGI server has started the application.
    `access_log` gets one line per request (None: none).
    `test_controls` adds ``POST /debug/workers`` (``{"running": false}``
    stops the scheduler's workers, so that tasks stay queued; ``true``
    starts them again), for tests of full queues and disconnects.
    """

    def __init__(self, scheduler: Scheduler, *, model: str = "echo",
                 api_key: str | None = None, max_body_bytes: int = 4 * 1024 * 1024,
                 max_sessions: int = 64, max_tokens: int | None = None,
                 on_start: Callable[[], None] | None = None, test_controls: bool = False,
                 access_log: TextIO | None = sys.stderr) -> None:
        self.scheduler = scheduler
        # Requests run on this loop alongside the scheduler's work: a lone
        # task's result is not watched for, which would hold the loop.
        scheduler._completer.watch_lone = False
        self._access = None if access_log is None else AccessLog(access_log)
        self._batch = _Batch(scheduler)
        self._idents = itertools.count(1)
        self._ident_prefix = secrets.token_hex(8)
        self._on_start = on_start
        self.model = model
        self._api_key = None if not api_key else f"Bearer {api_key}".encode()
        self.max_body_bytes = max_body_bytes
        self.max_tokens = max_tokens
        self.created = int(time.time())
        self.conversations = Conversations(scheduler, max_sessions)
        self.metrics = ServerMetrics(scheduler, self.conversations)
        routes = [
            Route("/v1/chat/completions", self._chat, methods=["POST"]),
            Route("/v1/completions", self._completions, methods=["POST"]),
            Route("/v1/embeddings", self._embeddings, methods=["POST"]),
            Route("/v1/models", self._models, methods=["GET"]),
            Route("/v1/models/{model:path}", self._model, methods=["GET"]),
            Route("/health", self._health, methods=["GET"]),
            Route("/metrics", self._metrics, methods=["GET"]),
        ]
        if test_controls:
            routes.append(Route("/debug/workers", self._workers, methods=["POST"]))
        self._posts: dict[str, Callable[[Request], Awaitable[Response]]] = {
            "/v1/chat/completions": self._chat, "/v1/completions": self._completions,
            "/v1/embeddings": self._embeddings}
        self.app = Starlette(routes=routes, lifespan=self._lifespan,
                             exception_handlers={HTTPException: self._http_error})

    # --- the outer layer: key, log line, metrics ------------------------------------

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = time.perf_counter()
        path: str = scope["path"]
        info: dict[str, Any] = {"status": 500}
        scope["idlewick"] = info

        async def sending(message: AsgiMessage) -> None:
            if message["type"] == "http.response.start":
                info["status"] = message["status"]
                info["started"] = True
            elif not message.get("more_body", False):
                info["ended"] = True
            await send(message)

        self.metrics.in_flight += 1
        try:
            if self._api_key is not None and path != "/health" and not self._authorized(scope):
                error = _openai.ApiError(401, "Incorrect API key provided.",
                                         code="invalid_api_key")
                await _error_response(error)(scope, receive, sending)
            elif (handler := self._posts.get(path)) is not None and scope["method"] == "POST":
                # The API's own endpoints, straight to their handler: what
                # Starlette's routing and middleware would add is a lookup.
                try:
                    response = await handler(Request(scope, receive, sending))
                except Exception:  # noqa: BLE001 - a bug: logged, answered with 500
                    uvicorn_log.exception("Exception in %s %s", scope["method"], path)
                    if info.get("started"):
                        raise
                    response = _error_response(_openai.ApiError(
                        500, "The server failed to answer the request.", type="server_error"))
                await response(scope, receive, send if type(response) is _Json else sending)
            else:
                await self.app(scope, receive, sending)
        except asyncio.CancelledError:
            # Only uvicorn cancels a request from outside (a disconnect is
            # handled inside): the server is stopping and the request did not
            # finish in time. Its task has been cancelled on the way out; the
            # client gets a 503, or the end of its stream.
            task = asyncio.current_task()
            assert task is not None
            task.uncancel()
            if not info.get("started"):
                error = _openai.ApiError(503, "The server is stopping.", type="server_error",
                                         code="shutting_down")
                await _error_response(error)(scope, receive, sending)
            elif not info.get("ended"):
                await sending({"type": "http.response.body", "body": b"", "more_body": False})
            info["status"] = 503
        finally:
            self.metrics.in_flight -= 1
            elapsed = time.perf_counter() - started
            status = info["status"]
            endpoint = path if path in ENDPOINTS else "other"
            if path.startswith("/v1/models/"):
                endpoint = "/v1/models"
            self.metrics.request(endpoint, status, elapsed)
            if "tokens" in info:
                self.metrics.generation(endpoint, info.get("first_token_s"), info["tokens"],
                                        info.get("decode_s"))
            self._log(scope, status, elapsed, info)

    def _ident(self) -> str:
        """A response id: unique to this server's run, cheaper than a uuid."""
        return f"{self._ident_prefix}{next(self._idents):08x}"

    def _authorized(self, scope: Scope) -> bool:
        assert self._api_key is not None
        for name, value in scope["headers"]:
            if name == b"authorization":
                return hmac.compare_digest(value, self._api_key)
        return False

    def _log(self, scope: Scope, status: int, elapsed: float, info: dict[str, Any]) -> None:
        access = self._access
        if access is None:
            return
        client = scope.get("client")
        where = f"{client[0]}:{client[1]}" if client else "-"
        extra = ""
        if "tokens" in info:
            extra = f" tokens={info['tokens']}"
            if info.get("first_token_s") is not None:
                extra += f" ttft={info['first_token_s'] * 1000:.1f}ms"
            if info.get("device"):
                extra += f" device={info['device']}"
            if info.get("held") is not None:
                extra += f" reused_messages={info['held']}"
        if info.get("stream"):
            extra += " stream"
        access.write(f'{where} "{scope["method"]} {scope["path"]}" {status} '
                     f'{elapsed * 1000:.1f}ms{extra}')

    @contextlib.asynccontextmanager
    async def _lifespan(self, app: Starlette) -> AsyncIterator[None]:
        if self._on_start is not None:
            self._on_start()
        yield
        self.conversations.close()

    async def _http_error(self, request: Request, error: Exception) -> Response:
        assert isinstance(error, HTTPException)
        if error.status_code == 404:
            message = f"Unknown request URL: {request.method} {request.url.path}."
            code: str | None = "unknown_url"
        else:
            message = f"{error.detail}: {request.method} {request.url.path}."
            code = None
        body = _openai.error_body(message, "invalid_request_error", None, code)
        return Response(body, error.status_code, headers=error.headers,
                        media_type="application/json")

    # --- helpers of the endpoints ------------------------------------------------------

    async def _parse(self, request: Request, parse: Callable[[dict[str, Any]], T]
                     ) -> T | Response:
        """The request's body read by `parse`, or the answer that refuses it."""
        try:
            return parse(await self._body(request))
        except _openai.ApiError as error:
            return _error_response(error)
        except _ClientGone:
            return _client_gone(request.scope["idlewick"])

    async def _body(self, request: Request) -> dict[str, Any]:
        """The JSON body, refused with 413 past the size limit."""
        limit = self.max_body_bytes
        for name, value in request.scope["headers"]:
            if name == b"content-length":
                if value.isdigit() and int(value) > limit:
                    raise _openai.ApiError(413, f"The request body is larger than {limit} "
                                                "bytes.", code="request_too_large")
                break
        receive = request.receive
        chunks = []
        size = 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                raise _ClientGone
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > limit:
                raise _openai.ApiError(413, f"The request body is larger than {limit} bytes.",
                                       code="request_too_large")
            chunks.append(chunk)
            if not message.get("more_body", False):
                break
        return _openai.parse_json(chunks[0] if len(chunks) == 1 else b"".join(chunks))

    def _settings(self, settings: dict[str, Any]) -> dict[str, Any]:
        if "max_new_tokens" not in settings and self.max_tokens is not None:
            return {**settings, "max_new_tokens": self.max_tokens}
        return settings

    def _max_tokens(self, settings: dict[str, Any]) -> int | None:
        value = settings.get("max_new_tokens")
        if value is None:
            value = self.scheduler._defaults.get("max_new_tokens")
        return value if isinstance(value, int) else None

    def _finish_reason(self, settings: dict[str, Any], tokens: int, stopped: bool) -> str:
        limit = self._max_tokens(settings)
        if not stopped and limit is not None and tokens >= limit:
            return "length"
        return "stop"

    def _busy(self, error: Exception) -> _openai.ApiError:
        if isinstance(error, QueueFull):
            return _openai.ApiError(429, "The server's queue is full; retry later.",
                                    type="server_busy", code="queue_full",
                                    headers={"Retry-After": str(self._retry_after())})
        if isinstance(error, SchedulerClosed):
            return _openai.ApiError(503, "The server is stopping.", type="server_error",
                                    code="shutting_down")
        # A setting the package refused (ValueError, TypeError).
        return _openai.ApiError(400, str(error), code="invalid_value")

    def _retry_after(self) -> int:
        """Seconds until the shortest queue has likely drained: its length
        times its device's latency history, 1 to 60."""
        waits = [d.queue_depth * d.historical_latency_ms / 1000.0
                 for d in self.scheduler.telemetry().values() if d.registered and not d.degraded]
        return max(1, min(60, math.ceil(min(waits, default=1.0))))

    @staticmethod
    def _tokens(result: Result | None, text: str) -> int:
        if result is not None and result.tokens_generated > 0:
            return result.tokens_generated
        return _openai.estimate_tokens(text)

    def _event_stream(self, generation: _Generation, first: str | None, opening: bytes,
                      chunk: Callable[[str], bytes], final: Callable[[str, int], list[bytes]],
                      settings: dict[str, Any], info: dict[str, Any],
                      on_end: Callable[[bool], None]) -> _EventStream:
        """The response of a streamed generation whose first text is `first`:
        `opening`, a `chunk` per text, the `final` events (given the finish
        reason and the token count) or an error event, then ``[DONE]``."""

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
                error = _failure(result)
                yield b"data: " + _openai.dumps(
                    {"error": {"message": error.message, "type": error.type,
                               "param": error.param, "code": error.code}}).encode() + b"\n\n"
            else:
                tokens = self._tokens(result, generation.text)
                info["tokens"] = tokens
                for event in final(self._finish_reason(settings, tokens, generation.stopped),
                                   tokens):
                    yield event
                info["answered"] = True
            yield _DONE

        def cleanup() -> None:
            generation.close()
            info.setdefault("tokens", self._tokens(generation.result, generation.text))
            info["decode_s"] = generation.decode_seconds()
            if generation.result is not None:
                info["device"] = generation.result.device
            on_end(bool(info.get("answered")) and info.get("status") != CLIENT_GONE)

        return _EventStream(events(), info, cleanup)

    # --- endpoints ---------------------------------------------------------------------

    async def _chat(self, request: Request) -> Response:
        info: dict[str, Any] = request.scope["idlewick"]
        started = time.perf_counter()
        chat = await self._parse(request, _openai.chat_request)
        if isinstance(chat, Response):
            return chat
        settings = self._settings(chat.settings)
        info["stream"] = chat.stream
        messages = chat.messages
        try:
            conversation, held = self.conversations.acquire(messages)
        except RuntimeError as error:
            return _error_response(self._busy(SchedulerClosed(str(error))))
        info["held"] = held
        session = conversation.session
        released = False
        streaming = False  # a stream answers: its end releases the conversation

        def end(answer: str | None, completed: bool) -> None:
            nonlocal released
            if not released:
                released = True
                self.conversations.release(conversation, messages, answer, completed)

        watch = _Watch(request.receive)
        try:
            if not chat.stream and not chat.stop:
                # The whole answer at once: the cheapest path.
                try:
                    result = await watch.guard(session.asend_conversation(messages, **settings))
                except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                    return _error_response(self._busy(error))
                if not result.ok:
                    return _error_response(_failure(result))
                end(result.text_output, True)
                tokens = self._tokens(result, result.text_output)
                info.update(tokens=tokens, device=result.device,
                            first_token_s=self._first_token_s(started, result))
                return _Json(self._chat_body(
                    result.text_output, self._finish_reason(settings, tokens, False),
                    _openai.estimate_tokens(_prompt_text(messages)), tokens))
            try:
                stream = session.stream_conversation(messages, **settings)
            except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                return _error_response(self._busy(error))
            generation = _Generation(stream, chat.stop)
            handed = False
            try:
                first = await watch.guard(generation.next())
                if generation.failed:
                    assert generation.result is not None
                    return _error_response(_failure(generation.result))
                info["first_token_s"] = time.perf_counter() - started
                prompt_tokens = _openai.estimate_tokens(_prompt_text(messages))
                if chat.stream:
                    response = self._chat_stream(
                        generation, first, chat.include_usage, prompt_tokens, settings, info,
                        lambda completed: end(generation.text,
                                              completed and not generation.stopped))
                    streaming = handed = True
                    return response
                pieces = [] if first is None else [first]
                while (text := await watch.guard(generation.next())) is not None:
                    pieces.append(text)
            finally:
                if not handed:
                    generation.close()
            ended = generation.result
            if ended is not None and not ended.ok:
                return _error_response(_failure(ended))
            answer = "".join(pieces)
            end(answer, not generation.stopped)
            tokens = self._tokens(ended, answer)
            info.update(tokens=tokens, decode_s=generation.decode_seconds(),
                        device=None if ended is None else ended.device)
            return _Json(self._chat_body(
                answer, self._finish_reason(settings, tokens, generation.stopped),
                prompt_tokens, tokens))
        except _ClientGone:
            return _client_gone(info)
        except concurrent.futures.CancelledError:
            # The task was cancelled under the request: the server is stopping.
            return _error_response(_openai.ApiError(503, "The request was cancelled.",
                                                    type="server_error", code="cancelled"))
        finally:
            watch.stop()
            if not streaming:
                end(None, False)

    @staticmethod
    def _first_token_s(started: float, result: Result) -> float:
        """Request to first token of a whole answer: now less the time the
        device spent after its first token."""
        after = max(0.0, result.latency_ms - result.first_token_latency_ms) / 1000
        return max(0.0, time.perf_counter() - started - after)

    def _chat_body(self, text: str, finish_reason: str, prompt_tokens: int,
                   completion_tokens: int) -> bytes:
        return (f'{{"id":"chatcmpl-{self._ident()}","object":"chat.completion",'
                f'"created":{int(time.time())},"model":{_openai.json_string(self.model)},'
                f'"choices":[{{"index":0,"message":{{"role":"assistant","content":'
                f'{_openai.json_string(text)}}},"logprobs":null,'
                f'"finish_reason":"{finish_reason}"}}],'
                f'"usage":{_usage_json(prompt_tokens, completion_tokens)}}}').encode()

    def _chat_stream(self, generation: _Generation, first: str | None, include_usage: bool,
                     prompt_tokens: int, settings: dict[str, Any], info: dict[str, Any],
                     on_end: Callable[[bool], None]) -> _EventStream:
        ident = f"chatcmpl-{self._ident()}"
        created = int(time.time())
        head = (f'{{"id":"{ident}","object":"chat.completion.chunk","created":{created},'
                f'"model":{_openai.dumps(self.model)},"choices":[').encode()

        def chunk(text: str) -> bytes:
            return (b"data: " + head + b'{"index":0,"delta":{"content":'
                    + _openai.dumps(text).encode()
                    + b'},"logprobs":null,"finish_reason":null}]}\n\n')

        def final(reason: str, tokens: int) -> list[bytes]:
            events = [b"data: " + head + b'{"index":0,"delta":{},"logprobs":null,'
                      b'"finish_reason":"' + reason.encode() + b'"}]}\n\n']
            if include_usage:
                events.append(b"data: " + head + b'],"usage":'
                              + _usage_json(prompt_tokens, tokens).encode()
                              + b"}\n\n")
            return events

        opening = (b"data: " + head + b'{"index":0,"delta":{"role":"assistant","content":""},'
                   b'"logprobs":null,"finish_reason":null}]}\n\n')
        return self._event_stream(generation, first, opening, chunk, final, settings, info,
                                  on_end)

    async def _completions(self, request: Request) -> Response:
        info: dict[str, Any] = request.scope["idlewick"]
        started = time.perf_counter()
        completion = await self._parse(request, _openai.completion_request)
        if isinstance(completion, Response):
            return completion
        settings = self._settings(completion.settings)
        info["stream"] = completion.stream
        prompts = completion.prompts
        prompt_tokens = sum(_openai.estimate_tokens(p) for p in prompts)
        watch = _Watch(request.receive)
        try:
            if completion.stream:
                try:
                    stream = self.scheduler.stream("text_generation", prompts[0], **settings)
                except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                    return _error_response(self._busy(error))
                generation = _Generation(stream, completion.stop)
                handed = False
                try:
                    first = await watch.guard(generation.next())
                    if generation.failed:
                        assert generation.result is not None
                        return _error_response(_failure(generation.result, "prompt"))
                    info["first_token_s"] = time.perf_counter() - started
                    if completion.echo:
                        first = prompts[0] + (first or "")
                    handed = True
                    return self._completion_stream(generation, first, completion.include_usage,
                                                   prompt_tokens, settings, info)
                finally:
                    if not handed:
                        generation.close()
            try:
                if len(prompts) == 1:
                    answers = [await watch.guard(self._collect(prompts[0], settings,
                                                               completion.stop)
                                                 if completion.stop else
                                                 self._run(prompts[0], settings))]
                elif completion.stop:
                    answers = await watch.guard(self._run_many(
                        [functools.partial(self._collect, prompt, settings, completion.stop)
                         for prompt in prompts]))
                else:
                    answers = await watch.guard(self._run_many(
                        [functools.partial(self._run, prompt, settings, batched=False)
                         for prompt in prompts]))
            except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                return _error_response(self._busy(error))
            choices = []
            total = 0
            for index, (prompt, (text, tokens, stopped, _)) in enumerate(
                    zip(prompts, answers, strict=True)):
                total += tokens
                text = prompt + text if completion.echo else text
                choices.append(f'{{"text":{_openai.json_string(text)},"index":{index},'
                               f'"logprobs":null,"finish_reason":'
                               f'"{self._finish_reason(settings, tokens, stopped)}"}}')
            info.update(tokens=total, device=answers[0][3],
                        first_token_s=time.perf_counter() - started)
            return _Json(self._completion_body(choices, prompt_tokens, total))
        except _openai.ApiError as error:
            return _error_response(error)
        except _ClientGone:
            return _client_gone(info)
        except concurrent.futures.CancelledError:
            return _error_response(_openai.ApiError(503, "The request was cancelled.",
                                                    type="server_error", code="cancelled"))
        finally:
            watch.stop()

    @staticmethod
    async def _run_many(calls: list[Callable[[], Coroutine[Any, Any, T]]]) -> list[T]:
        """Runs the calls at once, each queuing one task, in order; a call
        refused by a full queue waits for one of the earlier calls to end
        and is tried again, so that a request with many inputs is not
        refused by the queue limit its own tasks reach. QueueFull when the
        first call is refused. Cancelling cancels every call."""
        running: list[asyncio.Task[T]] = []
        loop = asyncio.get_running_loop()
        try:
            for call in calls:
                while True:
                    # Started at once, up to its first wait: its task is queued.
                    task = asyncio.Task(call(), loop=loop, eager_start=True)
                    if (task.done() and not task.cancelled()
                            and isinstance(task.exception(), QueueFull)):
                        busy = [t for t in running if not t.done()]
                        if busy:
                            await asyncio.wait(busy, return_when=asyncio.FIRST_COMPLETED)
                            continue
                    running.append(task)
                    break
            return list(await asyncio.gather(*running))
        finally:
            for task in running:
                if not task.done():
                    task.cancel()

    async def _run(self, prompt: str, settings: dict[str, Any], batched: bool = True
                   ) -> tuple[str, int, bool, str | None]:
        """One whole completion: (text, tokens, stopped, device); raises
        ApiError for a failure. `batched`: queued with the other tasks of
        this pass of the loop (see _Batch); otherwise at once, so that a
        full queue raises QueueFull here."""
        if batched:
            result = await self._batch.run("text_generation", prompt, settings)
        else:
            result = await self.scheduler.run("text_generation", prompt, **settings)
        if not result.ok:
            raise _failure(result, "prompt")
        return (result.text_output, self._tokens(result, result.text_output), False,
                result.device)

    async def _collect(self, prompt: str, settings: dict[str, Any], stop: tuple[str, ...]
                       ) -> tuple[str, int, bool, str | None]:
        """As _run, with stop strings."""
        generation = _Generation(self.scheduler.stream("text_generation", prompt, **settings),
                                 stop)
        try:
            pieces = []
            while (text := await generation.next()) is not None:
                pieces.append(text)
        finally:
            generation.close()
        result = generation.result
        if result is not None and not result.ok:
            raise _failure(result, "prompt")
        answer = "".join(pieces)
        return (answer, self._tokens(result, answer), generation.stopped,
                None if result is None else result.device)

    def _completion_body(self, choices: list[str], prompt_tokens: int,
                         completion_tokens: int) -> bytes:
        """The answer of a completion whose `choices` are JSON objects."""
        return (f'{{"id":"cmpl-{self._ident()}","object":"text_completion",'
                f'"created":{int(time.time())},"model":{_openai.json_string(self.model)},'
                f'"choices":[{",".join(choices)}],'
                f'"usage":{_usage_json(prompt_tokens, completion_tokens)}}}').encode()

    def _completion_stream(self, generation: _Generation, first: str | None,
                           include_usage: bool, prompt_tokens: int, settings: dict[str, Any],
                           info: dict[str, Any]) -> _EventStream:
        ident = f"cmpl-{self._ident()}"
        created = int(time.time())
        head = (f'{{"id":"{ident}","object":"text_completion","created":{created},'
                f'"model":{_openai.dumps(self.model)},"choices":[').encode()

        def chunk(text: str) -> bytes:
            return (b"data: " + head + b'{"text":' + _openai.dumps(text).encode()
                    + b',"index":0,"logprobs":null,"finish_reason":null}]}\n\n')

        def final(reason: str, tokens: int) -> list[bytes]:
            events = [b"data: " + head + b'{"text":"","index":0,"logprobs":null,'
                      b'"finish_reason":"' + reason.encode() + b'"}]}\n\n']
            if include_usage:
                events.append(b"data: " + head + b'],"usage":'
                              + _usage_json(prompt_tokens, tokens).encode()
                              + b"}\n\n")
            return events

        return self._event_stream(generation, first, b"", chunk, final, settings, info,
                                  lambda _: None)

    async def _embeddings(self, request: Request) -> Response:
        info: dict[str, Any] = request.scope["idlewick"]
        embedding = await self._parse(request, _openai.embedding_request)
        if isinstance(embedding, Response):
            return embedding
        scheduler = self.scheduler
        watch = _Watch(request.receive)
        try:
            try:
                results = await watch.guard(self._run_many(
                    [functools.partial(scheduler.run, "embedding", text)
                     for text in embedding.inputs]))
            except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                return _error_response(self._busy(error))
        except _ClientGone:
            return _client_gone(info)
        finally:
            watch.stop()
        data = []
        for index, (text, result) in enumerate(zip(embedding.inputs, results, strict=True)):
            if not result.ok:
                return _error_response(_failure(result, "input"))
            vector = result.numeric_output
            if vector is None:
                vector = _openai.echo_vector(text)
            data.append(_openai.embedding_item(index, vector, embedding.base64))
        tokens = sum(_openai.estimate_tokens(text) for text in embedding.inputs)
        info["device"] = results[0].device
        return _json_response({"object": "list", "data": data, "model": self.model,
                               "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})

    def _model_record(self) -> dict[str, Any]:
        return {"id": self.model, "object": "model", "created": self.created,
                "owned_by": "idlewick"}

    async def _models(self, request: Request) -> Response:
        return _json_response({"object": "list", "data": [self._model_record()]})

    async def _model(self, request: Request) -> Response:
        if request.path_params["model"] != self.model:
            return _error_response(_openai.ApiError(
                404, f"The model '{request.path_params['model']}' does not exist.",
                param="model", code="model_not_found"))
        return _json_response(self._model_record())

    async def _health(self, request: Request) -> Response:
        if self.scheduler.closed:
            return _json_response({"status": "stopping"}, 503)
        devices = {name: "degraded" if d.degraded else "ok"
                   for name, d in self.scheduler.telemetry().items() if d.registered}
        return _json_response({"status": "ok", "model": self.model, "devices": devices})

    async def _workers(self, request: Request) -> Response:
        body = _openai.parse_json(await request.body())
        if body.get("running"):
            self.scheduler.core.start()
        else:
            self.scheduler.core.stop()
        return _json_response({"running": self.scheduler.running})

    async def _metrics(self, request: Request) -> Response:
        return Response(self.metrics.render(),
                        media_type="text/plain; version=0.0.4; charset=utf-8")


def _usage_json(prompt_tokens: int, completion_tokens: int) -> str:
    return (f'{{"prompt_tokens":{prompt_tokens},"completion_tokens":{completion_tokens},'
            f'"total_tokens":{prompt_tokens + completion_tokens}}}')


def _prompt_text(messages: tuple[Message, ...]) -> str:
    return "".join(content for _, content in messages)


class _EventStream(Response):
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
        watch = _Watch(receive)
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
