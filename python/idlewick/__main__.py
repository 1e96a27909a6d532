"""``python -m idlewick top|serve ...``: the command-line entry point
(also the console script ``idlewick``)."""

from __future__ import annotations

import sys
from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] in ("-h", "--help"):
        print("usage: python -m idlewick top [--once] [--interval S] [--duration S] [--load N]\n"
              "       python -m idlewick serve [--model PATH.gguf] [--host 127.0.0.1] "
              "[--port 8000] [--api-key KEY] [--max-queued N] [--max-sequences N] ...\n"
              "       (serve --help for all of its options)")
        return 0 if args else 2
    if args[0] == "serve":
        try:
            from idlewick.serve import main as serve
        except ImportError as missing:
            print(missing, file=sys.stderr)
            return 2
        return serve(args[1:])
    if args[0] != "top":
        print(f"unknown command {args[0]!r}; the commands are 'top' and 'serve'",
              file=sys.stderr)
        return 2
    from idlewick.top import main as top

    return top(args[1:])


if __name__ == "__main__":
    sys.exit(main())
