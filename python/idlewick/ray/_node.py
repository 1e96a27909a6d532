"""NodeScheduler: one idlewick.Scheduler on one Ray node, as an async actor.

Every method runs on the actor's event loop. Waiting for results costs the
loop nothing: the package's completion path (its one completer thread)
completes a batch's tasks as one group, with no future per task (session
turns keep theirs), and a batch wakes the loop once, when its last task is
done. Tasks travel as plain tuples (`Wire`) and come back as the tuple of
their Result's fields with the driver's id in place of the node's.
"""

from __future__ import annotations

import asyncio
import collections.abc
import concurrent.futures
import dataclasses
import os
import threading
from typing import TYPE_CHECKING, Any, cast

import ray

import idlewick
from idlewick import Result, SchedulerClosed

if TYPE_CHECKING:
    from _idlewick_core import _ResultDict

__all__ = ["FIELDS", "NodeScheduler", "Wire", "failed", "place"]

FIELDS: tuple[str, ...] = tuple(field.name for field in dataclasses.fields(Result))

# (cluster id, kind, text, array or ObjectRef or None, device or None,
#  session key or None): one task as it travels to a node.
Wire = tuple[int, str, str, Any, "str | None", "int | None"]

def failed(task_id: int, message: str) -> tuple[Any, ...]:
    return (task_id, "failed", "", None, message, 0.0, 0.0, 0, 0, 0)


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


class _NodeSchedulerBody:
    """One idlewick.Scheduler on this node, as an async Ray actor.

    Every method runs on the actor's event loop; waiting for results costs
    the loop nothing: the scheduler's completion path resolves the futures
    and wakes the loop once per call.
    """

    def __init__(self) -> None:
        self._scheduler = idlewick.Scheduler().start()
        self._sessions: dict[int, idlewick.Session] = {}  # loop thread only
        context = ray.get_runtime_context()
        self._node_id: str = context.get_node_id()
        self._address: str = ray.util.get_node_ip_address()  # type: ignore[no-untyped-call]

    def __ray_shutdown__(self) -> None:
        self._scheduler.close(wait=False)

    def _start_one(
        self, kind: str, text: str, array: Any, device: str | None, session: int | None
    ) -> concurrent.futures.Future[Result]:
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
        session: int | None = None,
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
        kind, a closed scheduler) comes back failed; the others still run.
        """
        refs = [(i, item[3]) for i, item in enumerate(items) if isinstance(item[3], ray.ObjectRef)]
        arrays: dict[int, Any] = {}
        if refs:
            fetched = await asyncio.gather(*(ref for _, ref in refs))
            arrays = {i: value for (i, _), value in zip(refs, fetched)}
        loop = asyncio.get_running_loop()
        # Tasks outside a session go in as one group: one registration with
        # the completion path and one wake-up of this loop for all of them.
        plain: list[int] = []
        tasks: list[tuple[str, str, Any, str | None]] = []
        turns: dict[int, concurrent.futures.Future[Result] | str] = {}
        for i, (_, kind, text, array, device, session) in enumerate(items):
            if arrays:
                array = arrays.get(i, array)
            if session is None:
                plain.append(i)
                tasks.append((kind, text, array, device))
                continue
            try:
                turns[i] = self._start_one(kind, text, array, device, session)
            except (ValueError, TypeError, SchedulerClosed) as error:
                turns[i] = f"{type(error).__name__}: {error}"
        group_done = loop.create_future()
        outcomes: list[int | str] = []
        results: dict[int, _ResultDict | None] = {}
        if tasks:
            try:
                outcomes, group = self._scheduler._submit_group(
                    tasks, lambda: _wake(loop, group_done)
                )
                results = group.results
            except SchedulerClosed as error:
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
            else:
                # The dictionary's values are the Result's fields in order.
                values["id"] = task_id
                replies[i] = tuple(values.values())
        for i, turn in turns.items():
            task_id = items[i][0]
            if isinstance(turn, str):
                replies[i] = failed(task_id, turn)
                continue
            try:
                result = turn.result(0)  # done: the countdown saw every future
            except concurrent.futures.CancelledError:
                replies[i] = failed(task_id, "the node's scheduler closed before the task ran")
                continue
            # A Result's attributes are its fields in order; the id becomes ours.
            replies[i] = (task_id, *list(result.__dict__.values())[1:])
        return replies, self.telemetry()

    def telemetry(self) -> dict[str, Any]:
        """This node's scheduler: per-device telemetry and a few counters."""
        # The core's dictionaries as they are (every reply carries them):
        # DeviceTelemetry's fields, without a round trip through it.
        devices = dict(self._scheduler.core.get_telemetry())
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


@ray.remote
def place(array: Any) -> Any:
    """Runs on the chosen node: its return value is stored there."""
    return array


"""The actor class: ``NodeScheduler.options(...).remote()`` on the node it serves."""
