"""``idlewick top|serve|run ...``: the command-line entry point (the console
script ``idlewick``; ``python -m idlewick`` is the same)."""

from __future__ import annotations

import sys
from collections.abc import Sequence

COMMANDS = ("top", "serve", "run")

USAGE = """\
usage: idlewick top [--once] [--interval S] [--duration S] [--load N]
       idlewick serve [--model PATH.gguf] [--host 127.0.0.1] [--port 8000] [--api-key KEY] ...
       idlewick run [--model PATH] [--device D] [--max-tokens N] [--system S] PROMPT
       idlewick run --embed [--model PATH] [--device D] TEXT
       idlewick --version

  top      a live per-device view of a scheduler
  serve    an OpenAI-compatible HTTP server over the scheduler
  run      one text generation (streamed) or embedding; PROMPT - reads standard input

'idlewick COMMAND --help' lists all of a command's options."""


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args:
        print(USAGE, file=sys.stderr)
        return 2
    command, rest = args[0], args[1:]
    if command in ("-h", "--help"):
        print(USAGE)
        return 0
    if command == "--version":
        from idlewick import __version__

        print(f"idlewick {__version__}")
        return 0
    if command == "serve":
        try:
            from idlewick.serve import main as serve
        except ImportError as missing:
            print(missing, file=sys.stderr)
            return 2
        return serve(rest)
    if command == "run":
        from idlewick.run import main as run

        return run(rest)
    if command == "top":
        from idlewick.top import main as top

        return top(rest)
    what = "option" if command.startswith("-") else "command"
    print(f"idlewick: unknown {what} {command!r}; the commands are {', '.join(COMMANDS)} "
          "(idlewick --help)", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
