"""The HTTP connection: uvicorn's httptools protocol with the bounds it lacks.

uvicorn times out a connection only while it idles between requests (its
keep-alive timeout): a client that connects and never finishes its headers,
or its body, holds the connection, and a file descriptor, for ever; and
nothing bounds the connections, so that past the process's open-file limit
the server accepts none, not even for /health. `bounded` makes the protocol
class given to uvicorn, which adds:

- a header deadline, from the connection (or, on a kept-alive connection,
  from the first byte of the next request) to the end of the headers;
- a body deadline, from the end of the headers to the end of the body;
- a connection cap: a connection past it is answered 503 and closed as
  soon as it is accepted, without its request being read.

Each deadline is for the whole, not for each read, so that a client that
trickles a byte at a time cannot stretch it; one that comes while the
server itself holds reading back (its handler has not taken the body yet,
a pipelined request waits for the one before it) is set again. At a
deadline a request begun
gets 408 and its connection is closed; a connection on which nothing was
sent is closed without an answer, as uvicorn closes an idle one (a client
may have opened it ahead of a request, and opens another).

uvicorn's own ``limit_concurrency`` is no such cap: it counts the requests
running as well as the connections, refuses only once a request's headers
have come (a connection that sends none is held as long as it likes), and
answers in plain text rather than with the API's error body.

A request read in one piece, the usual case, arms no timer: the state is
looked at once a read has been parsed, and a timer runs only while a
request is incomplete at the end of a read.
"""

from __future__ import annotations

import asyncio
import logging
import time
from typing import Any

from uvicorn.protocols.http.httptools_impl import STATUS_LINE, HttpToolsProtocol

from idlewick.serve import _openai

__all__ = ["bounded"]

_log = logging.getLogger("uvicorn.error")

# What a connection is reading, for its deadline.
_IDLE = 0  # nothing, or a request it has whole (uvicorn's keep-alive timeout runs)
_HEAD = 1  # a request line and headers: the header deadline runs
_BODY = 2  # a body: the body deadline runs

# The refusals past the cap are logged at most this often.
_REFUSALS_LOGGED_EVERY_S = 60.0


def bounded(header_timeout: float, body_timeout: float,
            max_connections: int) -> type[HttpToolsProtocol]:
    """uvicorn's httptools protocol with these deadlines and this cap."""

    class Protocol(_Bounded):
        pass

    Protocol.header_timeout = header_timeout
    Protocol.body_timeout = body_timeout
    Protocol.max_connections = max_connections
    return Protocol


class _Bounded(HttpToolsProtocol):
    header_timeout = 10.0
    body_timeout = 60.0
    max_connections = 1024
    _refusals = 0
    _refusals_logged_at = -_REFUSALS_LOGGED_EVERY_S

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._reading = _HEAD  # a new connection waits for its first request
        self._timed = _IDLE  # what the timer runs for
        self._timer: asyncio.TimerHandle | None = None
        self._begun = False  # a byte of the request read: a deadline answers 408

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        if len(self.connections) > self.max_connections:
            self._refuse()
        else:
            self._arm()

    def connection_lost(self, exc: Exception | None) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        super().data_received(data)
        if self._reading != self._timed:
            self._arm()

    # The parser's callbacks, from within data_received.

    def on_message_begin(self) -> None:
        super().on_message_begin()
        self._reading = _HEAD
        self._begun = True

    def on_headers_complete(self) -> None:
        super().on_headers_complete()
        self._reading = _BODY

    def on_message_complete(self) -> None:
        super().on_message_complete()
        self._reading = _IDLE
        self._begun = False

    # The deadlines.

    def _arm(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._timed = self._reading
        if self._timed == _HEAD:
            self._timer = self.loop.call_later(self.header_timeout, self._expired)
        elif self._timed == _BODY:
            self._timer = self.loop.call_later(self.body_timeout, self._expired)

    def _expired(self) -> None:
        self._timer = None
        if self.transport.is_closing():
            return
        cycle = self.cycle
        # The server, not the client, is behind: reading is paused until its
        # handler takes the body or the request before this one is answered.
        answering = (self._timed == _HEAD and cycle is not None
                     and not cycle.response_complete)
        if self.flow.read_paused or answering:
            self._arm()
            return
        if self._timed == _BODY:
            if cycle is not None and not cycle.response_started:
                self._answer(408, _openai.error_body(
                    f"The request body did not come within {self.body_timeout:g} s.",
                    "invalid_request_error", code="request_timeout"))
        elif self._begun:
            self._answer(408, _openai.error_body(
                f"The request headers did not come within {self.header_timeout:g} s.",
                "invalid_request_error", code="request_timeout"))
        self.transport.close()

    # The cap.

    def _refuse(self) -> None:
        # Closed at once, its descriptor free for the next: the request,
        # not read, may come after the close and be met with a reset, which
        # a client reads after the 503 that came before it.
        self._answer(503, _openai.error_body(
            "The server has as many connections open as it takes; retry later.",
            "server_busy", code="too_many_connections"), [(b"retry-after", b"1")])
        self.transport.close()
        cls = type(self)
        cls._refusals += 1
        now = time.monotonic()
        if now - cls._refusals_logged_at >= _REFUSALS_LOGGED_EVERY_S:
            _log.warning("%d connection(s) past --max-connections %d refused with 503 "
                         "since the last such line", cls._refusals, self.max_connections)
            cls._refusals = 0
            cls._refusals_logged_at = now

    def _answer(self, status: int, body: bytes,
                headers: list[tuple[bytes, bytes]] | None = None) -> None:
        """A response the protocol itself writes, then the connection is closed."""
        content = [STATUS_LINE[status]]
        for name, value in [*self.server_state.default_headers, *(headers or []),
                            (b"content-type", b"application/json"),
                            (b"content-length", str(len(body)).encode()),
                            (b"connection", b"close")]:
            content += [name, b": ", value, b"\r\n"]
        content += [b"\r\n", body]
        self.transport.write(b"".join(content))
