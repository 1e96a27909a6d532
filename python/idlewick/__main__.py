"""``python -m idlewick top ...``: the command-line entry point."""

from __future__ import annotations

import sys
from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] in ("-h", "--help"):
        print("usage: python -m idlewick top [--once] [--interval S] [--duration S] [--load N]")
        return 0 if args else 2
    if args[0] != "top":
        print(f"unknown command {args[0]!r}; the one command is 'top'", file=sys.stderr)
        return 2
    from idlewick.top import main as top

    return top(args[1:])


if __name__ == "__main__":
    sys.exit(main())
