"""``python -m idlewick serve``: the command line, run with uvicorn."""

from __future__ import annotations

import argparse
import inspect
import logging
import os
import pathlib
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
from idlewick.serve._app import Server

__all__ = ["main", "parser"]


# Counts the core holds in an int32 are bounded by it; the server's own
# (sessions, body bytes) only from below.
_COUNT = integer(1, INT32_MAX)
_AT_LEAST_ONE = integer(1)
# Longer than a day is a mistake in the figure rather than a wish.
_SHUTDOWN_S = number(0, 86_400)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="idlewick serve",
        description="An OpenAI-compatible HTTP server over the idlewick scheduler.")
    p.add_argument("--model", metavar="PATH.gguf",
                   help="the GGUF model to serve (real builds); without it the echo backends "
                        "answer every endpoint")
    p.add_argument("--model-name", metavar="NAME",
                   help="the model's id in /v1/models and in answers (default: the file's "
                        "name without .gguf, or 'echo')")
    p.add_argument("--host", default="127.0.0.1",
                   help="the address to listen on (default 127.0.0.1: this machine only)")
    p.add_argument("--port", type=integer(0, 65_535), default=8000,
                   help="default 8000; 0 picks a free one")
    p.add_argument("--api-key", metavar="KEY",
                   help="require 'Authorization: Bearer KEY' (also read from IDLEWICK_API_KEY)")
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
                   help="the answer length of a request that does not give one (default 512)")
    p.add_argument("--max-body", type=_AT_LEAST_ONE, default=4 * 1024 * 1024, metavar="BYTES",
                   help="larger request bodies get 413 (default 4 MiB)")
    p.add_argument("--shutdown-timeout", type=_SHUTDOWN_S, default=5.0, metavar="S",
                   help="on SIGINT/SIGTERM, how long requests in flight may take to finish "
                        "before they are cancelled (0 to 86400; default 5)")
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


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the server until SIGINT or SIGTERM; returns the exit status."""
    args = parser().parse_args(argv)
    api_key = args.api_key or os.environ.get("IDLEWICK_API_KEY") or None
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
        server = Server(scheduler, model=model, api_key=api_key, max_body_bytes=args.max_body,
                        max_sessions=args.max_sessions, max_tokens=args.max_tokens,
                        on_start=ready, test_controls=args.test_controls,
                        access_log=None if args.quiet else sys.stderr)
        # Idle keep-alive connections are kept for 75 s (nginx's default; uvicorn's
        # own 5 s makes a client that pauses between turns race the close).
        config = uvicorn.Config(server, lifespan="on", log_config=None, access_log=False,
                                log_level="warning",
                                timeout_graceful_shutdown=args.shutdown_timeout,
                                timeout_keep_alive=75, backlog=2048)
        # uvicorn handles SIGINT and SIGTERM while it serves (it stops taking
        # connections, lets requests in flight finish for --shutdown-timeout
        # seconds, then cancels them) and raises the signal again once it is
        # done; these handlers take that second delivery, so that the
        # scheduler is closed and the command exits normally.
        previous = {sig: signal.signal(sig, stop_requested)
                    for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            uvicorn.Server(config).run(sockets=[sock])
        finally:
            sock.close()
            # Requests still in flight were cancelled by uvicorn; nothing waits.
            scheduler.close(wait=False)
            for sig, handler in previous.items():
                signal.signal(sig, handler)
    print("idlewick serve: stopped", file=sys.stderr, flush=True)
    return 0
