"""``idlewick run``: one task from the command line.

    idlewick run "Why is the sky blue?"                # the answer, as it is produced
    idlewick run --system "Be brief." --max-tokens 64 "What is a GGUF file?"
    idlewick run --model SmolLM2.gguf --device cpu "Hello"   # a real model (real build)
    idlewick run --embed "some text"                   # the vector, as JSON on one line
    echo "a prompt" | idlewick run -                   # the prompt from standard input

The answer goes to standard output piece by piece, each flushed as it
comes, with a newline at the end. Exit status: 0 once the task is done,
1 when it failed (the reason on standard error), 2 for a usage error (a bad
option, an empty prompt, a model the scheduler refuses), 130 on Ctrl-C.

The scheduler runs without an owner policy. The policy holds background
work (embeddings) while other programs keep the machine busy, so that idle
compute is used without getting in the owner's way; but whoever types this
command is the owner, asking for the result now. Held, an embedding would
wait for the machine to be quiet, which may be never on a loaded machine,
and at the idle priority the policy gives background work.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from typing import TextIO

import numpy

from idlewick._cli_args import INT32_MAX, choice, integer, one_line
from idlewick._result import Result
from idlewick._scheduler import DEVICES, Scheduler
from idlewick._stream import Stream

__all__ = ["main", "parser"]

PROG = "idlewick run"


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Runs one text generation (streamed to standard output) or, with --embed, "
                    "one embedding (printed as a JSON list of floats).")
    p.add_argument("prompt", metavar="PROMPT",
                   help="the prompt, or the text to embed; - reads it from standard input")
    p.add_argument("--embed", action="store_true",
                   help="embed the text instead of answering it")
    p.add_argument("--model", metavar="PATH",
                   help="the GGUF model to load (real builds); without it the echo backends "
                        "answer")
    p.add_argument("--device", type=choice(DEVICES), metavar="DEVICE",
                   help="cpu, igpu or dgpu: run there (default: where routing sends it)")
    p.add_argument("--max-tokens", type=integer(1, INT32_MAX), metavar="N",
                   help="the answer's length at most, in tokens (default: the scheduler's)")
    p.add_argument("--system", metavar="TEXT",
                   help="a system message before the prompt, as in a chat")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the task; returns the exit status (argparse exits with 2 itself)."""
    p = parser()
    args = p.parse_args(argv)
    if args.embed and (args.system is not None or args.max_tokens is not None):
        p.error("--system and --max-tokens apply to text generation, not to --embed")
    try:
        return _run(p, args, sys.stdout)
    except KeyboardInterrupt:
        # 128 + SIGINT, as a shell reports a program that Ctrl-C ended; the
        # scheduler was closed on the way out, cancelling the task.
        return 130


def _run(p: argparse.ArgumentParser, args: argparse.Namespace, out: TextIO) -> int:
    prompt = _prompt(p, args.prompt)
    try:
        scheduler = Scheduler(args.model or "", owner_policy=None)
    except (RuntimeError, ValueError) as error:
        print(f"{PROG}: {one_line(error)}", file=sys.stderr)
        return 2
    with scheduler:
        if args.embed:
            result = scheduler.submit("embedding", prompt, device=args.device).result()
            if result.ok:
                print(json.dumps(_vector(result, prompt)), file=out, flush=True)
        elif args.system is None:
            result = _write(scheduler.stream("text_generation", prompt, device=args.device,
                                             max_new_tokens=args.max_tokens), out)
        else:
            with scheduler.session(system=args.system, device=args.device) as chat:
                result = _write(chat.stream(prompt, max_new_tokens=args.max_tokens), out)
    if not result.ok:
        print(f"{PROG}: the task failed on {result.device or 'no device'}: "
              f"{one_line(result.error_message)}", file=sys.stderr)
        return 1
    return 0


def _prompt(p: argparse.ArgumentParser, given: str) -> str:
    if given == "-":
        try:
            # The newline that ends the last line is the input's, not the prompt's.
            text = sys.stdin.read().rstrip("\n")
        except UnicodeDecodeError as error:
            p.error(f"cannot read the prompt from standard input: {error}")
    else:
        text = given
    if not text.strip():
        p.error("the prompt is empty" + (" (nothing on standard input)" if given == "-" else ""))
    try:
        text.encode()
    except UnicodeEncodeError:
        # Bytes that are not UTF-8 reach Python as lone surrogates, which the
        # core cannot take.
        p.error("the prompt is not valid UTF-8 text")
    return text


def _write(stream: Stream, out: TextIO) -> Result:
    """Writes the stream's pieces as they come; its Result once it ended."""
    wrote = False
    for piece in stream:
        out.write(piece)
        out.flush()
        wrote = True
    result = stream.result()
    if wrote or result.ok:
        out.write("\n")
        out.flush()
    return result


def _vector(result: Result, text: str) -> list[float]:
    vector = result.numeric_output
    if vector is None:
        # The echo backend hands back the payload it was given, and a text
        # has no numbers: its UTF-8 bytes stand in, as in the server's echo
        # embeddings, so that both say the same.
        vector = numpy.frombuffer(text.encode(), dtype=numpy.uint8).astype(numpy.float32)
    # Each float32 by its shortest text, not by the double it widens to
    # (0.1, not 0.10000000149011612).
    return [float(str(value)) for value in vector]
