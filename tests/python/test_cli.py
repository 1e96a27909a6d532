"""The `idlewick` command: its version, `idlewick run`, and how every command
refuses a bad option or a scheduler it cannot make."""

from __future__ import annotations

import importlib.metadata
import io
import json
import pathlib
import re
import subprocess
import sys
from collections.abc import Iterator
from typing import Any

import pytest

import _idlewick_core
import idlewick
import idlewick.run
import idlewick.serve._cli
import idlewick.top
from helpers import DEVICES, SUBPROCESS_TIMEOUT_S
from idlewick.__main__ import main

REPO = pathlib.Path(__file__).resolve().parents[2]


def cli(capsys: pytest.CaptureFixture[str], *args: str) -> tuple[int, str, str]:
    """Runs the command in this process: (exit status, stdout, stderr)."""
    try:
        status = main(list(args))
    except SystemExit as end:  # argparse exits by itself
        status = end.code if isinstance(end.code, int) else 1
    out, err = capsys.readouterr()
    return status, out, err


# --- the version ---------------------------------------------------------------------

def test_version_comes_from_the_cmake_project(capsys):
    declared = re.search(r"project\(idlewick\s+VERSION\s+([0-9.]+)",
                         (REPO / "CMakeLists.txt").read_text())
    assert declared is not None
    version = declared.group(1)
    assert idlewick.__version__ == _idlewick_core.version() == version
    assert importlib.metadata.version("idlewick") == version
    assert cli(capsys, "--version") == (0, f"idlewick {version}\n", "")


def test_the_module_runs_as_the_command():
    done = subprocess.run([sys.executable, "-m", "idlewick", "--version"], capture_output=True,
                          text=True, timeout=SUBPROCESS_TIMEOUT_S, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, f"idlewick {idlewick.__version__}\n", "")


@pytest.mark.parametrize(("args", "status", "named"), [
    ((), 2, "usage: idlewick top"),
    (("--help",), 0, "idlewick run --embed"),
    (("bottom",), 2, "unknown command 'bottom'"),
    (("--model",), 2, "unknown option '--model'"),
], ids=["nothing", "help", "unknown-command", "unknown-option"])
def test_usage_and_unknown_commands(capsys, args, status, named):
    code, out, err = cli(capsys, *args)
    assert code == status
    assert named in out + err
    if status:
        assert out == "" and all(command in err for command in ("top", "serve", "run"))


# --- idlewick run ------------------------------------------------------------------

class Recorder(io.StringIO):
    """A stdout that logs each write and flush, in order."""

    def __init__(self) -> None:
        super().__init__()
        self.calls: list[str] = []

    def write(self, text: str) -> int:
        self.calls.append("write")
        return super().write(text)

    def flush(self) -> None:
        self.calls.append("flush")


@pytest.mark.parametrize(("args", "answer"), [
    (("hello there",), "hello there"),
    (("--device", "igpu", "--max-tokens", "8", "héllo ✓"), "héllo ✓"),
    # The echo backend answers a chat turn with the conversation it was given.
    (("--system", "Be brief.", "hello"), "system: Be brief.\nuser: hello\nassistant: "),
], ids=["plain", "pinned", "system"])
def test_run_streams_the_answer_flushing_each_piece(monkeypatch, capsys, args, answer):
    out = Recorder()
    monkeypatch.setattr(sys, "stdout", out)
    status, _, err = cli(capsys, "run", *args)
    assert (status, err) == (0, "")
    assert out.getvalue() == answer + "\n"
    # Every write reaches the terminal before the next one is made.
    assert out.calls[-1] == "flush"
    assert all(nxt == "flush" for call, nxt in zip(out.calls, out.calls[1:]) if call == "write")


def test_run_embeds_into_one_json_line(capsys):
    status, out, err = cli(capsys, "run", "--embed", "--device", "cpu", "héllo")
    assert (status, err) == (0, "")
    assert out.count("\n") == 1
    # The echo build's embedding of a text is its UTF-8 bytes, as the server's.
    assert json.loads(out) == [float(byte) for byte in "héllo".encode()]


@pytest.mark.parametrize("args", [("-",), ("--embed", "-")], ids=["generate", "embed"])
def test_run_reads_a_dash_prompt_from_stdin(monkeypatch, capsys, args):
    monkeypatch.setattr(sys, "stdin", io.StringIO("first line\nsecond line\n"))
    status, out, err = cli(capsys, "run", *args)
    assert (status, err) == (0, "")
    text = "first line\nsecond line"  # without the input's final newline
    expected = (f"{text}\n" if "--embed" not in args
                else json.dumps([float(byte) for byte in text.encode()]) + "\n")
    assert out == expected


@pytest.mark.parametrize(("args", "stdin", "message"), [
    (("",), "", "the prompt is empty"),
    (("  \n ",), "", "the prompt is empty"),
    (("-",), "", "the prompt is empty (nothing on standard input)"),
    (("--embed", "-"), "\n\n", "the prompt is empty (nothing on standard input)"),
    (("a\udcffb",), "", "the prompt is not valid UTF-8 text"),
    (("--embed", "--system", "S", "x"), "", "--system and --max-tokens apply to text"),
    (("--embed", "--max-tokens", "4", "x"), "", "--system and --max-tokens apply to text"),
], ids=["empty", "blank", "empty-stdin", "blank-stdin", "not-utf8", "embed-system",
        "embed-max-tokens"])
def test_run_refuses_a_prompt_it_cannot_send(monkeypatch, capsys, args, stdin, message):
    monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    status, out, err = cli(capsys, "run", *args)
    assert (status, out) == (2, "")
    assert err.splitlines()[-1].startswith(f"idlewick run: error: {message}")
    assert "Traceback" not in err


@pytest.fixture
def failing(monkeypatch: pytest.MonkeyPatch) -> None:
    """`idlewick run` gets a scheduler whose every backend fails its tasks."""
    real = idlewick.Scheduler

    def make(*args: Any, **kwargs: Any) -> idlewick.Scheduler:
        scheduler = real(*args, **kwargs)
        for device in DEVICES:
            scheduler.core.debug_force_backend_failure(device, True)
        return scheduler

    monkeypatch.setattr(idlewick.run, "Scheduler", make)


@pytest.mark.parametrize("args", [("hi",), ("--system", "S", "hi"), ("--embed", "hi")],
                         ids=["generate", "chat", "embed"])
def test_run_reports_a_failed_task_with_status_1(failing, capsys, args):
    status, out, err = cli(capsys, "run", *args)
    assert (status, out) == (1, "")
    assert len(err.splitlines()) == 1
    assert err.startswith("idlewick run: the task failed on ")
    assert "forced failure" in err


def test_run_ends_with_130_on_ctrl_c(monkeypatch, capsys):
    class Interrupted(io.StringIO):
        def write(self, text: str) -> int:
            raise KeyboardInterrupt

    monkeypatch.setattr(sys, "stdout", Interrupted())
    status, _, err = cli(capsys, "run", "a prompt")
    assert status == 130
    assert "Traceback" not in err and "KeyboardInterrupt" not in err


def test_run_makes_its_scheduler_without_an_owner_policy(monkeypatch, capsys):
    # The command is the owner's own work: the policy would hold its
    # embedding for as long as the machine stays busy.
    made: list[idlewick.Scheduler] = []
    real = idlewick.Scheduler

    def make(*args: Any, **kwargs: Any) -> idlewick.Scheduler:
        made.append(real(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(idlewick.run, "Scheduler", make)
    assert cli(capsys, "run", "--embed", "x")[0] == 0
    assert [scheduler.owner_policy for scheduler in made] == [None]


# --- a scheduler the command cannot make -------------------------------------------

@pytest.mark.parametrize("command", ["run", "serve"])
def test_a_model_the_echo_build_cannot_load_is_one_line_and_status_2(capsys, command):
    if _idlewick_core.has_real_backends():
        pytest.skip("the real build loads models")
    args = ["--model", "x.gguf"] + (["a prompt"] if command == "run" else ["--port", "0"])
    status, out, err = cli(capsys, command, *args)
    assert (status, out) == (2, "")
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith(f"idlewick {command}: ")
    assert "Traceback" not in err
    # The way forward, from the scheduler's own message.
    assert "make install-real" in err


@pytest.fixture(params=[RuntimeError, ValueError], ids=["RuntimeError", "ValueError"])
def refused(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """Both commands get a scheduler that refuses to be made with a message
    of several lines."""
    error: type[Exception] = request.param

    def make(*args: Any, **kwargs: Any) -> idlewick.Scheduler:
        raise error("cannot load the model\n  first way forward\n\nsecond way forward\n")

    monkeypatch.setattr(idlewick.run, "Scheduler", make)
    monkeypatch.setattr(idlewick.serve._cli, "Scheduler", make)
    yield "cannot load the model first way forward second way forward"


@pytest.mark.parametrize("command", ["run", "serve"])
def test_a_refused_scheduler_is_one_line_and_status_2(refused, capsys, command):
    args = ["a prompt"] if command == "run" else ["--port", "0"]
    assert cli(capsys, command, *args) == (2, "", f"idlewick {command}: {refused}\n")


# --- every option checked ------------------------------------------------------------

BAD_OPTIONS: list[tuple[tuple[str, ...], str, str]] = [
    # (arguments, the option named, what it accepts)
    (("serve", "--port", "70000"), "--port", "an integer in 0..65535, got '70000'"),
    (("serve", "--port", "-1"), "--port", "an integer in 0..65535, got '-1'"),
    (("serve", "--port", "abc"), "--port", "an integer in 0..65535, got 'abc'"),
    (("serve", "--port", "80.5"), "--port", "an integer in 0..65535"),
    (("serve", "--shutdown-timeout", "-1"), "--shutdown-timeout", "a number in [0, 86400]"),
    (("serve", "--shutdown-timeout", "nan"), "--shutdown-timeout", "a number in [0, 86400]"),
    (("serve", "--shutdown-timeout", "inf"), "--shutdown-timeout", "a number in [0, 86400]"),
    (("serve", "--max-body", "0"), "--max-body", "an integer >= 1, got '0'"),
    (("serve", "--max-sessions", "-3"), "--max-sessions", "an integer >= 1"),
    (("serve", "--max-queued", "0"), "--max-queued", "an integer in 1..2147483647"),
    (("serve", "--max-sequences", "x"), "--max-sequences", "an integer in 1..2147483647"),
    (("serve", "--max-tokens", str(2**31)), "--max-tokens", "an integer in 1..2147483647"),
    (("top", "--load", "-5"), "--load", "a number in [0, 1e+06], got '-5'"),
    (("top", "--load", "inf"), "--load", "a number in [0, 1e+06]"),
    (("top", "--interval", "0"), "--interval", "a number in (0, 86400], got '0'"),
    (("top", "--interval", "nan"), "--interval", "a number in (0, 86400]"),
    (("top", "--interval", "1e300"), "--interval", "a number in (0, 86400]"),
    (("top", "--duration", "-1"), "--duration", "a finite number > 0, got '-1'"),
    (("top", "--duration", "inf"), "--duration", "a finite number > 0"),
    (("run", "--max-tokens", "0", "x"), "--max-tokens", "an integer in 1..2147483647"),
    (("run", "--max-tokens", "ten", "x"), "--max-tokens", "an integer in 1..2147483647"),
    (("run", "--device", "gpu", "x"), "--device", "one of cpu, igpu, dgpu, got 'gpu'"),
]


@pytest.mark.parametrize(("args", "option", "accepted"), BAD_OPTIONS,
                         ids=[" ".join(args) for args, _, _ in BAD_OPTIONS])
def test_a_bad_option_value_is_refused_in_one_line(capsys, args, option, accepted):
    status, out, err = cli(capsys, *args)
    assert (status, out) == (2, "")
    assert "Traceback" not in err
    # argparse's usage, then the one line that says what is wrong.
    assert err.splitlines()[-1].startswith(
        f"idlewick {args[0]}: error: argument {option}: must be {accepted}")


@pytest.mark.parametrize(("args", "parsed"), [
    (("serve", "--port", "0", "--shutdown-timeout", "0", "--max-body", "1"),
     {"port": 0, "shutdown_timeout": 0.0, "max_body": 1}),
    (("serve", "--port", "65535", "--shutdown-timeout", "86400"),
     {"port": 65535, "shutdown_timeout": 86400.0}),
    (("top", "--interval", "0.05", "--load", "0", "--duration", "1e9"),
     {"interval": 0.05, "load": 0.0, "duration": 1e9}),
], ids=["serve-low", "serve-high", "top"])
def test_the_bounds_themselves_are_accepted(args, parsed):
    # The ends of each range are values a user may mean.
    command, *rest = args
    parser = idlewick.serve._cli.parser if command == "serve" else idlewick.top.parser
    options = vars(parser().parse_args(rest))
    assert {name: options[name] for name in parsed} == parsed
