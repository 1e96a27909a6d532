"""The server's ASGI application: OpenAI's endpoints over one Scheduler.

`Server` holds the route table, whose handlers are _endpoints.py's, and an
outer ASGI layer that checks the API key, logs one line per request and
records its metrics; the API's POST endpoints go straight from that layer
to their handler, everything else through Starlette's routing. The layer
and the handlers share one dict per request, ``scope["idlewick"]``: its
status, whether the response has started and ended, and what the log line
and the metrics tell of a generation (tokens, first token, device).
"""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import logging
import sys
import time
from collections.abc import AsyncIterator, Awaitable, Callable, Sequence
from typing import TYPE_CHECKING, Any, TextIO

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from idlewick.serve import _openai
from idlewick.serve._conversations import Conversations
from idlewick.serve._endpoints import Endpoints
from idlewick.serve._metrics import ServerMetrics
from idlewick.serve._openai import JsonResponse, error_response

if TYPE_CHECKING:
    from starlette.types import Message as AsgiMessage
    from starlette.types import Receive, Scope, Send

    from idlewick._scheduler import Scheduler

__all__ = ["AccessLog", "Server", "printable"]

# Faults of the server itself are logged where uvicorn logs its own.
uvicorn_log = logging.getLogger("uvicorn.error")

# The paths the metrics count apart (/v1/models/{model} as /v1/models); any
# other request counts as "other".
ENDPOINTS = ("/v1/chat/completions", "/v1/completions", "/v1/embeddings",
             "/v1/images/generations", "/v1/models", "/health", "/metrics")


def printable(text: str) -> str:
    """`text` as a log line shows what a client sent: a character that is
    not printable as ``\\xNN`` (``\\uNNNN`` past 0xff), so that a request
    is one line of the log however its path decodes (a newline in it would
    start a line of the client's making), and a backslash or a double quote
    escaped too, so that every escape and every quote of a line is the
    server's."""
    if text.isprintable() and "\\" not in text and '"' not in text:
        return text
    return "".join(char if char.isprintable() and char not in '\\"' else _escaped(char)
                   for char in text)


def _escaped(char: str) -> str:
    code = ord(char)
    if char == "\\":
        return "\\\\"
    if code <= 0xFF:
        return f"\\x{code:02x}"
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


class AccessLog:
    """One line per request, with the time, written in batches: the lines
    of one pass of the event loop go out in one write, stamped with the
    time of that write (the same millisecond, to well within one). What of
    a line the client chose has been made `printable`."""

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

    `model` names the model in /v1/models and in answers; `api_key`, a key
    or several, when set, is required as ``Authorization: Bearer KEY``
    everywhere but /health, and each key keeps its own conversations (a
    tenant, with the request's `user`); bodies over `max_body_bytes` get
    413; `max_sessions` bounds the chat sessions kept for conversations
    (see _conversations.py); `max_tokens` is the answer length of a
    request that does not say; `on_start` is called once the ASGI server
    has started the application.
    `access_log` gets one line per request (None: none).
    `test_controls` adds ``POST /debug/workers`` (``{"running": false}``
    stops the scheduler's workers, so that tasks stay queued; ``true``
    starts them again), for tests of full queues and disconnects.
    `endpoints` holds the handlers of the routes (see _endpoints.py).
    """

    def __init__(self, scheduler: Scheduler, *, model: str = "echo",
                 api_key: str | Sequence[str] | None = None,
                 max_body_bytes: int = 4 * 1024 * 1024,
                 max_sessions: int = 64, max_tokens: int | None = None,
                 on_start: Callable[[], None] | None = None, test_controls: bool = False,
                 access_log: TextIO | None = sys.stderr) -> None:
        self.scheduler = scheduler
        # Requests run on this loop alongside the scheduler's work: a lone
        # task's result is not watched for, which would hold the loop.
        scheduler._completer.watch_lone = False
        self._access = None if access_log is None else AccessLog(access_log)
        self._on_start = on_start
        keys = [api_key] if isinstance(api_key, str) else list(api_key or ())
        # A key's index names its tenant.
        self._api_keys = [f"Bearer {key}".encode() for key in dict.fromkeys(keys) if key]
        self.conversations = Conversations(scheduler, max_sessions)
        # With several keys, whoever holds one may read /metrics: the
        # devices' prompt counts would tell what others' prompts share.
        self.metrics = ServerMetrics(scheduler, self.conversations,
                                     prompt_counts=len(self._api_keys) < 2)
        self.endpoints = endpoints = Endpoints(
            scheduler, self.conversations, self.metrics, model=model,
            max_body_bytes=max_body_bytes, max_tokens=max_tokens)
        routes: list[tuple[str, str, Callable[[Request], Awaitable[Response]]]] = [
            ("POST", "/v1/chat/completions", endpoints.chat_completions),
            ("POST", "/v1/completions", endpoints.completions),
            ("POST", "/v1/embeddings", endpoints.embeddings),
            ("POST", "/v1/images/generations", endpoints.images_generations),
            ("GET", "/v1/models", endpoints.list_models),
            ("GET", "/v1/models/{model:path}", endpoints.retrieve_model),
            ("GET", "/health", endpoints.health),
            ("GET", "/metrics", endpoints.render_metrics),
        ]
        if test_controls:
            routes.append(("POST", "/debug/workers", endpoints.debug_workers))
        # The API's own endpoints, served by __call__ itself.
        self._posts = {path: handler for method, path, handler in routes
                       if method == "POST" and path.startswith("/v1/")}
        self.app = Starlette(routes=[Route(path, handler, methods=[method])
                                     for method, path, handler in routes],
                             lifespan=self._lifespan,
                             exception_handlers={HTTPException: self._http_error})

    # The endpoints' settings, as given.

    @property
    def model(self) -> str:
        return self.endpoints.model

    @property
    def max_body_bytes(self) -> int:
        return self.endpoints.max_body_bytes

    @property
    def max_tokens(self) -> int | None:
        return self.endpoints.max_tokens

    @property
    def created(self) -> int:
        return self.endpoints.created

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
            if self._api_keys and path != "/health" and not self._authorized(scope, info):
                await error_response(_openai.unauthorized())(scope, receive, sending)
            elif (handler := self._posts.get(path)) is not None and scope["method"] == "POST":
                # The API's own endpoints, straight to their handler: what
                # Starlette's routing and middleware would add is a lookup.
                try:
                    response = await handler(Request(scope, receive, sending))
                except Exception:  # noqa: BLE001 - a bug: logged, answered with 500
                    uvicorn_log.exception("Exception in %s %s", scope["method"], path)
                    if info.get("started"):
                        raise
                    response = error_response(_openai.server_fault())
                await response(scope, receive,
                               send if type(response) is JsonResponse else sending)
            else:
                await self.app(scope, receive, sending)
        except asyncio.CancelledError:
            # Only the server's stop cancels a request from outside (a
            # disconnect is handled inside): the request did not finish by
            # --shutdown-timeout (see _cli._Uvicorn). The client gets a 503; a
            # stream is ended by EventStream with an error event. A response
            # still cut short (its end not written by uvicorn's own, later,
            # timeout) is not ended here as if it were whole: the exception
            # goes on to uvicorn, which closes the connection.
            info["status"] = 503
            if info.get("started") and not info.get("ended"):
                raise
            task = asyncio.current_task()
            assert task is not None
            task.uncancel()
            if not info.get("started"):
                await error_response(_openai.stopping())(scope, receive, sending)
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

    def _authorized(self, scope: Scope, info: dict[str, Any]) -> bool:
        """Whether the request gave one of the keys; its index goes to
        ``info["key"]``. Every key is compared, each in constant time."""
        for name, value in scope["headers"]:
            if name == b"authorization":
                found = None
                for index, key in enumerate(self._api_keys):
                    if hmac.compare_digest(value, key) and found is None:
                        found = index
                info["key"] = found
                return found is not None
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
        request = printable(f'{scope["method"]} {scope["path"]}')
        access.write(f'{where} "{request}" {status} {elapsed * 1000:.1f}ms{extra}')

    @contextlib.asynccontextmanager
    async def _lifespan(self, app: Starlette) -> AsyncIterator[None]:
        if self._on_start is not None:
            self._on_start()
        yield
        self.conversations.close()

    async def _http_error(self, request: Request, error: Exception) -> Response:
        assert isinstance(error, HTTPException)
        return error_response(_openai.unrouted(error.status_code, error.detail, request.method,
                                               request.url.path, error.headers))
