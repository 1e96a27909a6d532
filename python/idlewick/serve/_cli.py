"""``python -m idlewick serve``: the command line, run with uvicorn."""

from __future__ import annotations

import argparse
import asyncio
import inspect
import logging
import os
import pathlib
import re
import signal
import socket
import sys
from collections.abc import Sequence
from types import FrameType
from typing import Any

import uvicorn

from idlewick._cli_args import INT32_MAX, integer, number, one_line
from idlewick._owner import OwnerPolicy
from idlewick._scheduler import Scheduler
from idlewick.serve import _protocol
from idlewick.serve._app import Server

__all__ = ["main", "parser"]


# Counts the core holds in an int32 are bounded by it; the server's own
# (sessions, body bytes) only from below.
_COUNT = integer(1, INT32_MAX)
_AT_LEAST_ONE = integer(1)
# Longer than a day is a mistake in the figure rather than a wish.
_SHUTDOWN_S = number(0, 86_400)
_TIMEOUT_S = number(0, 86_400, above=True)
# uvicorn's keep-alive timeout is whole seconds.
_KEEPALIVE_S = integer(1, 86_400)
# After --shutdown-timeout, the streams ended then have this long to write
# their error event to clients that read slowly before uvicorn cuts them off.
_LAST_WRITES_S = 5.0


def _key_file(path: str) -> list[str]:
    """The API keys of a file: one a line, blank lines and ``#`` comments
    left out. A file without any is refused: the server would run open."""
    try:
        text = pathlib.Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise argparse.ArgumentTypeError(f"cannot read {path}: {one_line(error)}") from None
    keys = [line.strip() for line in text.splitlines()]
    keys = [key for key in keys if key and not key.startswith("#")]
    if not keys:
        raise argparse.ArgumentTypeError(f"no API key in {path}")
    return keys


_PART = re.compile(r"[a-z][a-z0-9_]*")


def _image_part(value: str) -> tuple[str, str]:
    """One --image-model: ("model", PATH) for a whole checkpoint, or
    (PART, PATH) for PART=PATH."""
    part, equals, path = value.partition("=")
    if equals and _PART.fullmatch(part):
        if not path:
            raise argparse.ArgumentTypeError(f"no path for the part {part!r}")
        return part, path
    return "model", value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="idlewick serve",
        description="An OpenAI-compatible HTTP server over the idlewick scheduler.")
    p.add_argument("--model", metavar="PATH.gguf",
                   help="the GGUF model to serve (real builds); without it the echo backends "
                        "answer every endpoint")
    p.add_argument("--image-model", action="append", type=_image_part, default=[],
                   metavar="PATH|PART=PATH",
                   help="the image model of /v1/images/generations (real builds): a "
                        "checkpoint's path, or one file by part (repeated for each: "
                        "diffusion_model, llm, clip_l, clip_g, t5xxl, vae, taesd); without it "
                        "that endpoint answers 404")
    p.add_argument("--model-name", metavar="NAME",
                   help="the model's id in /v1/models and in answers (default: the file's "
                        "name without .gguf, or 'echo')")
    p.add_argument("--host", default="127.0.0.1",
                   help="the address to listen on (default 127.0.0.1: this machine only)")
    p.add_argument("--port", type=integer(0, 65_535), default=8000,
                   help="default 8000; 0 picks a free one")
    p.add_argument("--api-key", metavar="KEY",
                   help="require 'Authorization: Bearer KEY' (also read from IDLEWICK_API_KEY)")
    p.add_argument("--api-key-file", type=_key_file, default=[], metavar="PATH",
                   help="accept each key of PATH too (one a line; blank lines and '#' comments "
                        "ignored): each key's clients keep their conversations apart")
    p.add_argument("--owner-policy", choices=tuple(_OWNER_POLICIES), default="default",
                   help="when the machine's owner keeps the processors busy: 'default' holds "
                        "nothing a client waits for (every request is interactive work), "
                        "'strict' holds requests too until the owner's load drops, 'off' "
                        "never holds anything")
    p.add_argument("--max-queued", type=_COUNT, metavar="N",
                   help="tasks queued per device before requests get 429 (default: no limit)")
    p.add_argument("--max-sequences", type=_COUNT, metavar="N",
                   help="text generations a llama.cpp device decodes together (default: the "
                        "scheduler's)")
    p.add_argument("--max-sessions", type=_AT_LEAST_ONE, default=64, metavar="N",
                   help="chat conversations kept on their devices (default 64)")
    p.add_argument("--max-tokens", type=_COUNT, default=512, metavar="N",
                   help="the answer length of a request that does not give one, and the "
                        "most one may ask for (default 512)")
    p.add_argument("--max-body", type=_AT_LEAST_ONE, default=4 * 1024 * 1024, metavar="BYTES",
                   help="larger request bodies get 413 (default 4 MiB)")
    p.add_argument("--shutdown-timeout", type=_SHUTDOWN_S, default=5.0, metavar="S",
                   help="on SIGINT/SIGTERM, how long requests in flight may take to finish; "
                        "then a stream ends with an error event, any other request gets 503 "
                        "(0 to 86400; default 5)")
    p.add_argument("--header-timeout", type=_TIMEOUT_S, default=10.0, metavar="S",
                   help="seconds a client has, from connecting or from the first byte of a "
                        "request, to send all its headers; then 408 and the connection is "
                        "closed (default 10)")
    p.add_argument("--body-timeout", type=_TIMEOUT_S, default=60.0, metavar="S",
                   help="seconds a client has, from the end of the headers, to send all the "
                        "body; then 408 and the connection is closed (default 60)")
    p.add_argument("--keepalive-timeout", type=_KEEPALIVE_S, default=75, metavar="S",
                   help="a connection idle between requests is closed after S whole seconds "
                        "(default 75)")
    p.add_argument("--max-connections", type=_AT_LEAST_ONE, metavar="N",
                   help="connections open at once; one past N gets 503 at once (default: "
                        "3/4 of the open-file descriptors free at start, less 16)")
    p.add_argument("--quiet", action="store_true", help="no log line per request")
    # POST /debug/workers, for the tests (see Server).
    p.add_argument("--test-controls", action="store_true", help=argparse.SUPPRESS)
    return p


# --owner-policy: every request has a client waiting, so it is queued as
# interactive work; only 'strict' lets the owner's load hold it.
_OWNER_POLICIES: dict[str, OwnerPolicy | None] = {
    "default": OwnerPolicy(),
    "strict": OwnerPolicy(hold_interactive=True),
    "off": None,
}


def _scheduler(args: argparse.Namespace) -> Scheduler:
    options: dict[str, Any] = {"owner_policy": _OWNER_POLICIES[args.owner_policy]}
    if args.max_queued is not None:
        options["max_queued"] = args.max_queued
    if args.max_sequences is not None:
        if "max_sequences" in inspect.signature(Scheduler).parameters:
            options["max_sequences"] = args.max_sequences
        else:
            print("idlewick serve: --max-sequences is ignored: this version of the package "
                  "decodes one sequence at a time per device", file=sys.stderr)
    if args.image_model:
        parts = dict(args.image_model)
        if len(parts) < len(args.image_model):
            raise ValueError("--image-model names a part more than once")
        options["image_model"] = parts
    return Scheduler(args.model or "", **options)


def _logging() -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(message)s"))
    theirs = logging.getLogger("uvicorn")
    theirs.addHandler(handler)
    theirs.setLevel(logging.WARNING)
    theirs.propagate = False


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return socket.create_server((host, port), family=family, backlog=2048)


def default_max_connections() -> int:
    """3/4 of the file descriptors free now (the soft RLIMIT_NOFILE less
    those open), less 16, at least 1: each connection takes one, and the
    rest is kept for the server's own (logs, the files it reads, and the
    connections past the cap, each held until its 503 is written)."""
    try:
        import resource
    except ImportError:  # Windows: no such limit to fit in
        return 1024
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 20
    for listing in ("/proc/self/fd", "/dev/fd"):
        try:
            in_use = len(os.listdir(listing))
            break
        except OSError:
            continue
    else:
        in_use = 32
    return max(1, (soft - in_use) * 3 // 4 - 16)


class _Uvicorn(uvicorn.Server):
    """uvicorn's server that ends the requests still running at
    --shutdown-timeout itself: it cancels them, so that a stream writes its
    error event and ``[DONE]`` and any other request answers 503 (see
    Server.__call__ and EventStream). uvicorn's own timeout, later, only
    cuts off what could not be written by then."""

    def __init__(self, config: uvicorn.Config, shutdown_timeout: float) -> None:
        super().__init__(config)
        self._shutdown_timeout = shutdown_timeout

    async def shutdown(self, sockets: list[socket.socket] | None = None) -> None:
        timer = asyncio.get_running_loop().call_later(self._shutdown_timeout, self._end_requests)
        try:
            await super().shutdown(sockets)
        finally:
            timer.cancel()

    def _end_requests(self) -> None:
        running = [task for task in self.server_state.tasks if not task.done()]
        if running:
            print(f"idlewick serve: {len(running)} request(s) still running at the shutdown "
                  "timeout: ending them", file=sys.stderr, flush=True)
        for task in running:
            task.cancel()


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the server until SIGINT or SIGTERM; returns the exit status."""
    args = parser().parse_args(argv)
    api_key = args.api_key or os.environ.get("IDLEWICK_API_KEY") or None
    api_keys = ([api_key] if api_key else []) + args.api_key_file
    _logging()
    model = args.model_name or (pathlib.Path(args.model).name.removesuffix(".gguf")
                                if args.model else "echo")
    try:
        scheduler = _scheduler(args)
    except (RuntimeError, ValueError) as error:
        # Refused before anything started (a model this build cannot load, a
        # bad setting): a usage error, as argparse's are.
        print(f"idlewick serve: {one_line(error)}", file=sys.stderr)
        return 2
    try:
        sock = _bind(args.host, args.port)
    except OSError as error:
        scheduler.close(wait=False)
        print(f"idlewick serve: cannot listen on {args.host}:{args.port}: {error}",
              file=sys.stderr)
        return 1
    host, port = sock.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host

    def ready() -> None:
        print(f"idlewick serve: listening on http://{shown}:{port} (model {model})",
              flush=True)

    stops: list[int] = []

    def stop_requested(sig: int, frame: FrameType | None) -> None:
        stops.append(sig)

    with scheduler:
        server = Server(scheduler, model=model, api_key=api_keys, max_body_bytes=args.max_body,
                        max_sessions=args.max_sessions, max_tokens=args.max_tokens,
                        on_start=ready, test_controls=args.test_controls,
                        access_log=None if args.quiet else sys.stderr)
        # Idle keep-alive connections are kept for 75 s by default (nginx's;
        # uvicorn's own 5 s makes a client that pauses between turns race the
        # close).
        protocol = _protocol.bounded(args.header_timeout, args.body_timeout,
                                     args.max_connections or default_max_connections())
        # No WebSocket route: an upgrade request is an HTTP request like any other.
        config = uvicorn.Config(server, http=protocol, ws="none", lifespan="on", log_config=None,
                                access_log=False, log_level="warning",
                                timeout_graceful_shutdown=args.shutdown_timeout + _LAST_WRITES_S,
                                timeout_keep_alive=args.keepalive_timeout, backlog=2048)
        # uvicorn handles SIGINT and SIGTERM while it serves (it stops taking
        # connections, lets requests in flight finish for --shutdown-timeout
        # seconds, then _Uvicorn ends them) and raises the signal again once it
        # is done; these handlers take that second delivery, so that the
        # scheduler is closed and the command exits normally.
        previous = {sig: signal.signal(sig, stop_requested)
                    for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            _Uvicorn(config, args.shutdown_timeout).run(sockets=[sock])
        finally:
            sock.close()
            # Requests still in flight were ended; nothing waits.
            scheduler.close(wait=False)
            for sig, handler in previous.items():
                signal.signal(sig, handler)
    print("idlewick serve: stopped", file=sys.stderr, flush=True)
    return 0
