"""``idlewick serve``: an OpenAI-compatible HTTP server over the scheduler
(``pip install ".[serve]"`` in the clone).

    python -m idlewick serve                          # echo backends, 127.0.0.1:8000
    python -m idlewick serve --model SmolLM2.gguf --port 8080 --api-key KEY

Endpoints: ``POST /v1/chat/completions``, ``POST /v1/completions`` (both
streamed as server-sent events with ``"stream": true``),
``POST /v1/embeddings``, ``GET /v1/models``, ``GET /health`` and
``GET /metrics`` (Prometheus). A chat request that extends a conversation
served before goes to the session, and so the device, that holds its
state (see _conversations.py).

In a program: ``Server(scheduler, model=...)`` is the ASGI application, for
any ASGI server; ``main(argv)`` runs it with uvicorn as the command does.
"""

from __future__ import annotations

try:
    import starlette  # noqa: F401
    import uvicorn  # noqa: F401
except ImportError as missing:  # the optional extra is not installed
    raise ImportError(
        'idlewick serve needs starlette and uvicorn: pip install ".[serve]" in the idlewick clone'
    ) from missing

from idlewick.serve._app import Server
from idlewick.serve._cli import main

__all__ = ["Server", "main"]
