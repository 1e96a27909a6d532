"""NodeScheduler: one idlewick.Scheduler on one Ray node, as an async actor.

Contract: `submit_batch` runs a batch of tasks (`Wire` tuples, see
`idlewick.ray._wire`) and answers every one of them: a task that cannot be
enqueued, whose array cannot be fetched, or whose turn fails with an
exception comes back as a failed result of its own, and the rest of the
batch runs and answers as usual. Session turns run in a node-local
`idlewick.Session` per session key, kept until `drop_sessions` is told that
the driver closed the session.

Threads: every method runs on the actor's event loop, which alone touches
`_sessions`. Waiting for results costs the loop nothing: the package's
completion path (its one completer thread) completes a batch's plain tasks
as one group, with no future per task (session turns keep theirs), and a
batch wakes the loop once, when its last task is done.
"""

from __future__ import annotations

import asyncio
import collections.abc
import concurrent.futures
import os
import threading
from typing import TYPE_CHECKING, Any, cast

import ray
import ray.exceptions

import idlewick
from idlewick import Result
from idlewick.ray._wire import FIELDS, SessionKey, Wire, failed

if TYPE_CHECKING:
    from idlewick._result import ResultDict as _ResultDict

__all__ = ["NodeScheduler", "place"]

# A group's answer for an id it never got (the scheduler closed first).
_NEVER_RAN = cast("_ResultDict", {})


def _wake(loop: asyncio.AbstractEventLoop, done: asyncio.Future[None]) -> None:
    """On the completer thread: resolves `done` on its loop (gone: nobody waits)."""
    try:
        loop.call_soon_threadsafe(_finish, done)
    except RuntimeError:
        pass


def _finish(done: asyncio.Future[None]) -> None:
    if not done.done():
        done.set_result(None)


class _Countdown:
    """Wakes one asyncio future when `count` concurrent futures are done.

    Done-callbacks run on the scheduler's completer thread (or on the
    actor's loop thread, for a future already done when registered), hence
    the lock; the loop is woken once per batch, not once per task.
    """

    def __init__(self, count: int, loop: asyncio.AbstractEventLoop) -> None:
        self._lock = threading.Lock()
        self._left = count  # guarded by _lock
        self._loop = loop
        self.done: asyncio.Future[None] = loop.create_future()

    def one_done(self, _: object) -> None:
        with self._lock:
            self._left -= 1
            last = self._left == 0
        if last:
            self._loop.call_soon_threadsafe(self._finish)

    def _finish(self) -> None:
        if not self.done.done():
            self.done.set_result(None)


def _describe(error: BaseException) -> str:
    """`Type: first line of the message` (a Ray error's message runs on); for
    the error of a Ray task that raised, the exception it raised."""
    cause = getattr(error, "cause", None)
    if isinstance(error, ray.exceptions.RayTaskError) and isinstance(cause, BaseException):
        return f"{type(error).__name__}: {_describe(cause)}"
    lines = str(error).strip().splitlines()
    return f"{type(error).__name__}: {lines[0][:300] if lines else ''}"


def _turn_reply(task_id: int, turn: concurrent.futures.Future[Result] | str) -> tuple[Any, ...]:
    """A session turn's reply: its result's fields, or a failure of its own."""
    if isinstance(turn, str):
        return failed(task_id, turn)
    try:
        result = turn.result(0)  # done: the countdown saw every future
        # The id becomes the driver's.
        return (task_id, *[getattr(result, name) for name in FIELDS[1:]])
    except concurrent.futures.CancelledError:
        return failed(task_id, "the node's scheduler closed before the task ran")
    except Exception as error:  # noqa: BLE001 - this turn failed, not the batch
        return failed(task_id, _describe(error))


class _NodeSchedulerBody:
    """One idlewick.Scheduler on this node, as an async Ray actor.

    Every method runs on the actor's event loop; waiting for results costs
    the loop nothing: the scheduler's completion path resolves the futures
    and wakes the loop once per call.
    """

    def __init__(self, owner_policy: idlewick.OwnerPolicy | None = idlewick.OwnerPolicy()) -> None:
        self._scheduler = idlewick.Scheduler(owner_policy=owner_policy).start()
        # Session key -> its node-local session; loop thread only.
        self._sessions: dict[SessionKey, idlewick.Session] = {}
        context = ray.get_runtime_context()
        self._node_id: str = context.get_node_id()
        self._address: str = ray.util.get_node_ip_address()  # type: ignore[no-untyped-call]

    def __ray_shutdown__(self) -> None:
        self._scheduler.close(wait=False)

    def _start_one(
        self, kind: str, text: str, array: Any, device: str | None, session: SessionKey | None
    ) -> concurrent.futures.Future[Result]:
        if not isinstance(text, str):
            # Refused here, before the scheduler could take it in.
            raise TypeError(f"text must be a str, got {type(text).__name__}")
        if session is None:
            return self._scheduler.submit(kind, text, array, device=device)
        chat = self._sessions.get(session)
        if chat is None:
            chat = self._sessions[session] = self._scheduler.session()
        return chat.submit(kind, text, array)

    async def submit(
        self,
        kind: str,
        text: str = "",
        array: Any = None,
        device: str | None = None,
        session: SessionKey | None = None,
    ) -> Result:
        """Runs one task here; a failed task is a Result, not an exception."""
        if isinstance(array, ray.ObjectRef):
            array = await array
        future = self._start_one(kind, text, array, device, session)
        return await asyncio.wrap_future(future)

    async def submit_batch(
        self, items: collections.abc.Sequence[Wire]
    ) -> tuple[list[tuple[Any, ...]], dict[str, Any]]:
        """Runs a batch here; returns each task's result fields and telemetry.

        Each item is (id, kind, text, array, device, session key); the id
        given is put in its result. An item that cannot be enqueued (a bad
        kind, a closed scheduler), whose array cannot be fetched or whose
        turn fails comes back failed; the others still run.
        """
        # Items that fail before they run: index -> why.
        refused: dict[int, str] = {}
        refs = [(i, item[3]) for i, item in enumerate(items) if isinstance(item[3], ray.ObjectRef)]
        arrays: dict[int, Any] = {}
        if refs:
            fetched = await asyncio.gather(*(ref for _, ref in refs), return_exceptions=True)
            for (i, _), value in zip(refs, fetched):
                if isinstance(value, BaseException):
                    refused[i] = f"the task's array could not be fetched: {_describe(value)}"
                else:
                    arrays[i] = value
        loop = asyncio.get_running_loop()
        # Tasks outside a session go in as one group: one registration with
        # the completion path and one wake-up of this loop for all of them.
        plain: list[int] = []
        tasks: list[tuple[str, str, Any, str | None]] = []
        turns: dict[int, concurrent.futures.Future[Result] | str] = {}
        for i, (_, kind, text, array, device, session) in enumerate(items):
            if refused and i in refused:
                continue
            if arrays:
                array = arrays.get(i, array)
            if session is None:
                if not isinstance(text, str):
                    refused[i] = f"TypeError: text must be a str, got {type(text).__name__}"
                    continue
                plain.append(i)
                tasks.append((kind, text, array, device))
                continue
            try:
                turns[i] = self._start_one(kind, text, array, device, session)
            except Exception as error:  # noqa: BLE001 - this turn is refused, not the batch
                turns[i] = f"{type(error).__name__}: {error}"
        group_done = loop.create_future()
        outcomes: list[int | str] = []
        # An exception in place of a result: it could not be converted.
        results: collections.abc.Mapping[int, _ResultDict | BaseException | None] = {}
        if tasks:
            try:
                outcomes, group = self._scheduler._submit_group(
                    tasks, lambda: _wake(loop, group_done)
                )
                results = group.results
            except Exception as error:  # noqa: BLE001 - SchedulerClosed, or worse
                outcomes = [f"{type(error).__name__}: {error}"] * len(tasks)
        waits: list[asyncio.Future[None]] = []
        if any(type(outcome) is int for outcome in outcomes):
            waits.append(group_done)
        waiting = [f for f in turns.values() if not isinstance(f, str)]
        if waiting:
            countdown = _Countdown(len(waiting), loop)
            for future in waiting:
                future.add_done_callback(countdown.one_done)
            waits.append(countdown.done)
        for wait in waits:
            await wait
        replies: list[tuple[Any, ...]] = [()] * len(items)
        for i, outcome in zip(plain, outcomes):
            task_id = items[i][0]
            if isinstance(outcome, str):
                replies[i] = failed(task_id, outcome)
                continue
            values = results.get(outcome, _NEVER_RAN)
            if values is None:
                replies[i] = failed(task_id, f"the result of task {outcome} was claimed elsewhere")
            elif values is _NEVER_RAN:
                replies[i] = failed(task_id, "the node's scheduler closed before the task ran")
            elif isinstance(values, BaseException):  # its result could not be converted
                replies[i] = failed(task_id, _describe(values))
            else:
                # The dictionary's values are the Result's fields in order.
                values["id"] = task_id
                replies[i] = tuple(values.values())
        for i, turn in turns.items():
            replies[i] = _turn_reply(items[i][0], turn)
        for i, message in refused.items():
            replies[i] = failed(items[i][0], message)
        return replies, self.telemetry()

    def drop_sessions(self, keys: collections.abc.Sequence[SessionKey]) -> int:
        """Forgets these sessions (their drivers closed them, and every turn
        they sent has come back); returns how many of them were here."""
        sessions = self._sessions
        return sum(1 for key in keys if sessions.pop(key, None) is not None)

    def telemetry(self) -> dict[str, Any]:
        """This node's scheduler: per-device telemetry and a few counters."""
        # The core's dictionaries (every reply carries them) with each
        # device's owner state beside: DeviceTelemetry's fields, without a
        # round trip through it.
        core = self._scheduler.core
        owner = core.owner_state()
        devices = {name: {**record, **owner[name]}
                   for name, record in core.get_telemetry().items()}
        return {
            "node_id": self._node_id,
            "address": self._address,
            "pid": os.getpid(),
            "running": self._scheduler.running,
            "pending": self._scheduler.pending_count,
            "sessions": len(self._sessions),
            "zero_copy_enqueues": self._scheduler.core.debug_zero_copy_enqueue_count(),
            "devices": devices,
        }

    async def debug_borrow_probe(self, array: Any) -> dict[str, bool]:
        """Testing only: runs `array` as one task and tells whether it arrived
        read-only (a view on this node's object store) and whether the
        scheduler stored that very memory, not a copy."""
        if isinstance(array, ray.ObjectRef):
            array = await array
        future = self._scheduler.submit("embedding", "", array)
        stored = self._scheduler.core.debug_last_numeric_input_ptr()
        await asyncio.wrap_future(future)
        return {
            "read_only": not array.flags.writeable,
            "borrowed": stored == array.__array_interface__["data"][0],
        }

    async def close(self) -> dict[str, Any]:
        """Stops the scheduler after the tasks it holds; returns final telemetry."""
        await asyncio.to_thread(self._scheduler.close)
        return self.telemetry()


NodeScheduler = ray.remote(_NodeSchedulerBody)
"""The actor class: ``NodeScheduler.options(...).remote()`` on the node it serves."""


@ray.remote
def place(array: Any) -> Any:
    """Runs on the chosen node: its return value is stored there."""
    return array
