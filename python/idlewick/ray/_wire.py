"""What travels between a driver and a node: tasks out, result fields back.

Contract: a task goes to its node as a `Wire` tuple (cluster id, kind, text,
array or ObjectRef or None, device or None, session key or None) and comes
back as the tuple of its Result's fields in order (`FIELDS`), with the
driver's id in place of the node's. A task that fails on the node, for any
reason, comes back as a failed tuple of its own (`failed`): one bad task
never costs the others of its batch their results. Session keys are random
128-bit values, so that the sessions of drivers sharing a node never meet.

Threads: plain values and functions, no state; any thread.
"""

from __future__ import annotations

import dataclasses
import secrets
from typing import Any

from idlewick import Result

__all__ = ["FIELDS", "SessionKey", "Wire", "failed", "new_session_key", "to_result"]

FIELDS: tuple[str, ...] = tuple(field.name for field in dataclasses.fields(Result))

SessionKey = bytes
"""A session's key on its node: 16 random bytes (`new_session_key`)."""

Wire = tuple[int, str, str, Any, "str | None", "SessionKey | None"]
"""One task as it travels to a node (see the module docstring)."""


def new_session_key() -> SessionKey:
    """A key no other session of any driver has (128 random bits)."""
    return secrets.token_bytes(16)


def failed(task_id: int, message: str) -> tuple[Any, ...]:
    """The fields of a failed Result with this id and error message."""
    return (task_id, "failed", "", None, message, 0.0, 0.0, 0, 0, 0)


def to_result(values: tuple[Any, ...]) -> Result:
    """A Result from its fields in order (as Result.from_dict, without a dict)."""
    result = object.__new__(Result)
    result.__dict__.update(zip(FIELDS, values))
    return result
