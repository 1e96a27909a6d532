"""Every Python block of docs/USAGE.md runs as written on the echo build, on
a quiet machine and on one that other programs keep busy.

A reader copies one block at a time, so each runs alone, in a fresh
interpreter. A block that cannot run here (it needs a real model, a Ray
cluster, a server left running) says so in the guide itself, on the line
before its fence: ``<!-- not run: needs a real model -->``. Such a block is
reported as skipped with that reason, never silently passed over.
"""

import dataclasses
import os
import pathlib
import re
import subprocess
import sys
from collections.abc import Iterator

import pytest
from helpers import run_python

USAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "USAGE.md"

FENCE = re.compile(r"^```(\S*)\s*$")
MARKER = re.compile(r"^<!-- not run: (\S.*?) -->$")


@dataclasses.dataclass(frozen=True)
class Snippet:
    line: int  # of the opening fence, 1-based
    code: str
    not_run: str | None  # the marker's reason


def python_snippets(text: str) -> list[Snippet]:
    """The ```python blocks of `text`, with the reason a marker gives for
    not running one. A marker that is not right before a python block, or a
    block left open, is a fault of the guide: either would quietly take a
    block out of the test."""
    snippets: list[Snippet] = []
    lines = text.splitlines()
    number = 0
    while number < len(lines):
        line = lines[number]
        number += 1
        if "<!-- not run" in line:
            marker = MARKER.match(line.strip())
            following = FENCE.match(lines[number]) if number < len(lines) else None
            if marker is None or following is None or following.group(1) != "python":
                raise ValueError(f"USAGE.md:{number}: a 'not run' marker must read "
                                 "'<!-- not run: why -->' on the line before a ```python fence")
            continue
        fence = FENCE.match(line)
        if fence is None:
            continue
        opened = number
        body: list[str] = []
        while number < len(lines) and lines[number].strip() != "```":
            body.append(lines[number])
            number += 1
        if number == len(lines):
            raise ValueError(f"USAGE.md:{opened}: the block opened here is never closed")
        number += 1  # the closing fence
        if fence.group(1) == "python":
            marker = MARKER.match(lines[opened - 2].strip()) if opened >= 2 else None
            snippets.append(Snippet(opened, "\n".join(body) + "\n",
                                    marker.group(1) if marker else None))
    return snippets


SNIPPETS = python_snippets(USAGE.read_text(encoding="utf-8"))


@pytest.fixture(scope="module", params=["quiet", "busy"])
def machine(request: pytest.FixtureRequest) -> Iterator[str]:
    """"busy": one program per processor counts in a loop while the snippets
    run, as the owner's programs would: the default owner policy then holds
    background work on the cpu device, and a snippet that waits for such
    work without saying why hangs."""
    if request.param == "quiet":
        yield request.param
        return
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(os.cpu_count() or 2)]
    try:
        yield request.param
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


@pytest.mark.parametrize("snippet", SNIPPETS, ids=lambda snippet: f"USAGE.md:{snippet.line}")
def test_usage_snippet_runs_as_written(snippet: Snippet, machine: str, tmp_path: pathlib.Path,
                                       monkeypatch: pytest.MonkeyPatch) -> None:
    if snippet.not_run is not None:
        pytest.skip(f"USAGE.md:{snippet.line} not run: {snippet.not_run}")
    # In a folder of its own, so that whatever a snippet writes stays out of
    # the clone; the import path is made absolute to survive the move.
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(os.path.abspath(p) for p in paths if p))
    monkeypatch.chdir(tmp_path)
    done = run_python(snippet.code)
    report = f"USAGE.md:{snippet.line} on a {machine} machine\n{snippet.code}\n{done.stderr}"
    assert done.returncode == 0, report
    # An exception on another thread (a callback, the completer) leaves the
    # exit status alone but is a fault of the snippet all the same.
    assert "Traceback" not in done.stderr, report
