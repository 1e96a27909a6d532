"""Scheduler: the package's entry point over one `_idlewick_core.Scheduler`.

How results come back is the completion path's business (_completer.py);
this file is the public face: life cycle, submit and run, sessions, and
what the core sees.
"""

from __future__ import annotations

import atexit
import concurrent.futures
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import _idlewick_core

from idlewick._completer import Completer, Group, SchedulerClosed
from idlewick._result import Result
from idlewick._session import Session
from idlewick._telemetry import DEVICES, KINDS, DeviceTelemetry, from_core

if TYPE_CHECKING:
    import numpy.typing

__all__ = ["DEVICES", "KINDS", "Scheduler", "SchedulerClosed"]


# Schedulers still open when the interpreter exits are closed without waiting
# (their completer threads are daemons and would otherwise be frozen inside
# the core's wait).
_open: weakref.WeakSet[Scheduler] = weakref.WeakSet()


@atexit.register
def _close_all_at_exit() -> None:
    for scheduler in list(_open):
        scheduler.close(wait=False)


class Scheduler:
    """The idlewick scheduler as a context manager with futures and awaitables.

    ``with Scheduler() as s:`` starts it; leaving the block stops it, after
    waiting for the tasks already submitted when the block ends normally,
    and cancelling their futures when it ends with an exception.

    ``submit`` returns a ``concurrent.futures.Future[Result]``; ``run`` is
    its asyncio counterpart. A task is routed to the best eligible device,
    or pinned with ``device=`` (falling back to routing when that device
    cannot take it, as ``enqueue_task_on_device`` does).

    Cancelling a future (or the coroutine awaiting ``run``) only gives up on
    the result: a queued task cannot be taken back from its device, so it
    still runs there and its result is discarded when it arrives.

    Results say where they ran (``Result.device``). Every result reaches its
    future, failed or not; a ``bytes`` text is refused with TypeError before
    anything is queued.
    """

    def __init__(self, llama_model_path: str = "") -> None:
        self._core = _idlewick_core.Scheduler(llama_model_path)
        self._completer = Completer(self._core)
        self._finalizer = weakref.finalize(self, self._completer.close, False)
        _open.add(self)

    # --- life cycle -------------------------------------------------------------

    def start(self) -> Scheduler:
        """Starts the workers, the poller and the completer; idempotent."""
        if self._completer.closed:
            raise SchedulerClosed("a closed scheduler cannot be started again")
        self._core.start()
        self._completer.start()
        return self

    def close(self, wait: bool = True) -> None:
        """Stops the scheduler; idempotent.

        With `wait` (the default) the tasks already submitted complete first.
        Futures still pending after that are cancelled.
        """
        self._completer.close(wait)
        _open.discard(self)

    def __enter__(self) -> Scheduler:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, *_: Any) -> None:
        self.close(wait=exc_type is None)

    @property
    def running(self) -> bool:
        """True between start() and close()."""
        return self._core.is_running

    @property
    def closed(self) -> bool:
        return self._completer.closed

    @property
    def core(self) -> _idlewick_core.Scheduler:
        """The native scheduler underneath (test controls, zero-copy probes).

        Claiming results of submitted tasks through it takes them away from
        their futures.
        """
        return self._core

    # --- work ---------------------------------------------------------------------

    def submit(
        self,
        kind: str,
        text: str = "",
        array: numpy.typing.ArrayLike | None = None,
        *,
        device: str | None = None,
    ) -> concurrent.futures.Future[Result]:
        """Enqueues one task; the future resolves to its Result.

        `array` is borrowed without a copy when it is a C-contiguous float32
        array: do not change it until the future is done. Raises ValueError
        for an unknown kind or device, TypeError for a text that is not str,
        SchedulerClosed after close().
        """
        return self._completer.submit(kind, text, array, device)

    async def run(
        self,
        kind: str,
        text: str = "",
        array: numpy.typing.ArrayLike | None = None,
        *,
        device: str | None = None,
    ) -> Result:
        """Enqueues one task and waits for its Result without blocking the loop."""
        return await self._completer.run(kind, text, array, device)

    def session(self) -> Session:
        """A chat session: its turns stay on the device of its first turn."""
        return Session(self)

    # --- what the scheduler sees ---------------------------------------------------

    def telemetry(self) -> dict[str, DeviceTelemetry]:
        """Per-device state: {"cpu": ..., "igpu": ..., "dgpu": ...}."""
        return from_core(self._core.get_telemetry())

    def select_device(self, kind: str) -> str:
        """The device a new task of `kind` would be routed to now."""
        return self._core.select_device(kind)

    @property
    def pending_count(self) -> int:
        """Submitted tasks whose futures are not resolved yet."""
        with self._completer.lock:
            return len(self._completer.pending)

    # --- for idlewick.ray ---------------------------------------------------------

    def _submit_group(
        self,
        tasks: list[tuple[str, str, Any, str | None]],
        on_done: Callable[[], None],
    ) -> tuple[list[int | str], Group]:
        """Enqueues many (kind, text, array, device) tasks with one completion.

        For a caller that wants a batch's results together (a node of a
        cluster): no future per task. Returns each task's id, or its error
        as text when the core refused it, and the group, whose ``results``
        map each id to its result dictionary (with "device" added) once
        ``on_done`` has been called (on the completer thread, or from close() for a group still
        waiting, with the ids that never ran missing); it must not raise.
        ``on_done`` is not called when no task was enqueued. Raises
        SchedulerClosed after close().
        """
        group = Group(on_done)
        return self._completer.submit_group(tasks, group), group
