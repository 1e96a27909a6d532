"""The installed package and the examples are clean under mypy --strict, and
mypy sees the real types of both `idlewick` and `_idlewick_core`."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import pytest

import _idlewick_core
from idlewick._result import ResultDict

REPO = pathlib.Path(__file__).resolve().parents[2]


def mypy(tmp_path: pathlib.Path, *args: str) -> subprocess.CompletedProcess[str]:
    # Run outside the repository, so that only what is installed is seen.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", *args],
        capture_output=True, text=True, timeout=600, cwd=tmp_path, check=False)


@pytest.mark.parametrize("target", [["-p", "idlewick"], [str(REPO / "examples" / "demo.py")]],
                         ids=["package", "demo"])
def test_strict_clean(tmp_path, target):
    checked = mypy(tmp_path, *target)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_mypy_sees_the_types_of_both_modules(tmp_path):
    # Each line is wrong only if mypy knows the real types; with a module it
    # cannot find (or takes as Any) the errors would be missing.
    program = tmp_path / "user.py"
    program.write_text(textwrap.dedent("""
        import _idlewick_core
        import idlewick

        with idlewick.Scheduler() as s:
            result = s.submit("text_generation", "hi").result()
            length: int = result.text_output
            core_id: str = _idlewick_core.Scheduler().enqueue_task("embedding")
            ok: str = result.ok
    """))
    checked = mypy(tmp_path, str(program))
    lines = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in lines] == ["7", "8", "9"], checked.stdout + checked.stderr
    assert all("Incompatible types in assignment" in line for line in lines)


def test_the_packages_result_dict_type_has_the_modules_keys_in_order():
    # The module's generated stub says only "Any" for a result; the package's
    # TypedDict describes it and has to follow the binding.
    core = _idlewick_core.Scheduler()
    core.start()
    try:
        values = core.wait_for_result(core.enqueue_task("embedding", "x"), 20_000)
    finally:
        core.stop()
    assert values is not None
    assert list(ResultDict.__annotations__) == list(values)
