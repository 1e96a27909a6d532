"""The demo is the first thing a user runs: it must keep working end to end,
on a quiet machine and on one that other programs keep busy."""

import os
import pathlib
import signal
import subprocess
import sys

from helpers import SUBPROCESS_TIMEOUT_S

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def run_demo() -> subprocess.CompletedProcess[str]:
    # Piped output: plain lines instead of redraws. The demo verifies what it
    # shows and exits non-zero on any wrong result.
    return subprocess.run(
        [sys.executable, str(DEMO)],
        capture_output=True,
        text=True,
        timeout=SUBPROCESS_TIMEOUT_S,
        check=False,
    )


def test_demo_runs_and_checks_itself_without_a_terminal():
    done = run_demo()
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "all checks passed" in done.stdout
    assert "\x1b[" not in done.stdout


def test_demo_passes_with_its_defaults_while_other_programs_keep_every_processor_busy():
    # Two programs of the machine's owner, each keeping a processor busy (on
    # two processors, all of them): the owner policy pauses background work
    # on the cpu device for as long as they run.
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        done = run_demo()
    finally:
        for spinner in spinners:
            os.kill(spinner.pid, signal.SIGKILL)
        for spinner in spinners:
            spinner.wait(SUBPROCESS_TIMEOUT_S)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "all checks passed" in done.stdout
    # Step 5 showed the policy at work: the pause, and a held future saying why.
    assert "held_reason = 'owner busy: " in done.stdout, done.stdout[-4000:]
