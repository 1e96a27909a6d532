"""How the server answers a failed task: by its error code, from one table."""

from __future__ import annotations

import _idlewick_core
import pytest

pytest.importorskip("starlette")

import idlewick  # noqa: E402
from idlewick.serve import _openai  # noqa: E402


def failed(code: str | None, message: str = "it failed") -> idlewick.Result:
    return idlewick.Result(1, "failed", "", None, message, 0.0, 0.0, 0, 0, 0, "cpu", code)


@pytest.mark.parametrize("code", _idlewick_core.error_codes())
def test_every_error_code_of_the_core_has_its_own_answer(code):
    error = _openai.failure(failed(code))
    assert error.status != 500 or code == "device_failed", code
    assert error.code is not None


@pytest.mark.parametrize("code, status, param", [
    ("context_length_exceeded", 400, "prompt"),
    ("invalid_input", 400, "prompt"),
    ("deadline_exceeded", 504, None),
    ("capacity_exceeded", 503, None),
    ("device_failed", 500, None),
    (None, 500, None),
])
def test_the_status_follows_the_code_never_the_message(code, status, param):
    # A message that reads like another failure changes nothing.
    error = _openai.failure(failed(code, "deadline exceeded: does not fit the context"), "prompt")
    assert (error.status, error.param) == (status, param)
    assert ("Retry-After" in error.headers) == (status == 503)
