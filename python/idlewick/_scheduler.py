"""Scheduler: futures and awaitables over one `_idlewick_core.Scheduler`.

Completion: the core publishes the id (and device) of every stored result on
its completion queue. One thread per Scheduler, the completer, sleeps in
`take_completed()` with the interpreter lock released until the workers
publish, then claims each result of a batch, resolves the futures, and hands
each event loop its share of the batch in one `call_soon_threadsafe`. There
is no polling loop, no thread per future and none per awaiting coroutine.

A thread that blocks in `Future.result()` takes a shorter way: it claims its
own task's result in the core (`claim_when_stored`, which keeps the result
from the completer) and completes the future itself, so a caller that waits
for each task pays one hand-off instead of two. Which of them claims is
settled by one atomic `setdefault` of the future's `_claimer`. `await run()`
takes a result that is stored by the time it looks, without registering
its task at all; a registered waiter is completed by whoever pops its entry
from `pending`, an atomic pop.

Threads and locks:
  * `_Completer.lock` makes enqueueing and registering one step, so the
    completer, which pops under it, never sees an id of ours before it is
    registered. The callers that pop a task they submitted (a waiting
    `result()`, `await run()`) need not take it: their entry is registered.
    It is never held while a future is resolved, so callbacks may submit
    again.
  * `_Completer.idle` (on that lock) is notified when `pending` empties
    while close(wait=True) drains it.
  * Future callbacks run on the thread that completes the future: the
    completer, as executors run them on their workers, or the thread
    waiting in `result()`. asyncio waiters are resolved on their own loop.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import threading
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import _idlewick_core

from idlewick._future import _FINISHED, Future
from idlewick._result import Result
from idlewick._telemetry import DEVICES, KINDS, DeviceTelemetry, from_core

if TYPE_CHECKING:
    import numpy.typing
    from _idlewick_core import _ResultDict

    from idlewick._session import Session

__all__ = ["DEVICES", "KINDS", "Scheduler", "SchedulerClosed"]


class SchedulerClosed(RuntimeError):
    """The Scheduler was closed: it takes no new work."""


class _Pending:
    """A session's turn the completer has yet to complete: the session learns
    which device ran it from the completion queue."""

    __slots__ = ("target", "kind", "device", "session")

    def __init__(
        self,
        target: _TaskFuture | asyncio.Future[Result],
        kind: str,
        device: str | None,
        session: Session,
    ) -> None:
        self.target = target
        self.kind = kind
        self.device = device  # the pinned device, None when routed
        self.session = session


# wait_until_stored takes whole milliseconds in an int32: the longest wait one
# call can ask for (about 25 days). A future still pending after that waits
# on through the completer.
_LONGEST_WAIT_MS = 2**31 - 1


class _TaskFuture(Future[Result]):
    """A Future whose result() waits for its task directly (see the module
    docstring). Everything else behaves as concurrent.futures.Future."""

    # Set right after the task is queued; None for futures the completer
    # must complete (session turns, which need the device the completion
    # queue reports).
    _completer: _Completer | None = None
    _task_id: int = 0

    def result(self, timeout: float | None = None) -> Result:
        completer = self._completer
        me: list[None] = []  # a token no other caller holds; a list is the cheapest to make
        claims = self.__dict__
        # One thread claims a task's result: this one once its token is the
        # future's `_claimer`; otherwise the completer (complete_batch) or
        # another thread in here, and this one waits for the future.
        if (completer is not None and self._state is not _FINISHED
                and claims.setdefault("_claimer", me) is me):
            task_id = self._task_id
            core = completer.core
            wait_ms = _LONGEST_WAIT_MS if timeout is None else int(timeout * 1000)
            if wait_ms > _LONGEST_WAIT_MS:
                wait_ms = _LONGEST_WAIT_MS
            result = None
            try:
                result = core.claim_when_stored(task_id, wait_ms, Result)
            finally:
                if result is None:
                    # A time-out, Ctrl-C or close: the task goes back to the
                    # completer. A result that came meanwhile was skipped by
                    # it, so it is taken here unless the completer just took
                    # the task.
                    del claims["_claimer"]
                    if (core.wait_until_stored(task_id, 0)
                            and claims.setdefault("_claimer", me) is me):
                        result = core.claim_when_stored(task_id, 0, Result)
                        if result is None:
                            self._finish(exception=_claimed_elsewhere(task_id))
                if result is not None:
                    pending = completer.pending
                    pending.pop(task_id, None)
                    if completer.draining and not pending:
                        completer.notify_idle()
                    # _finish's own first steps, without its call: for a
                    # future nobody else has looked at, they are all it does.
                    # A cancel that came first, a waiter or a callback (the
                    # lock was made) take the whole of _finish, which reads
                    # the state this leaves.
                    self._result = result
                    if (claims.setdefault("_state", _FINISHED) is not _FINISHED
                            or "_condition" in claims):
                        self._finish(result)
            # Otherwise the time is up, or close() cancels the future any moment.
            if result is None and not completer.closed:
                timeout = 0.0
        if self._state is _FINISHED and self._exception is None:
            return self._result  # type: ignore[return-value]
        return super().result(timeout)


_Entry = _TaskFuture | asyncio.Future[Result] | _Pending


class _Group:
    """Tasks submitted together and wanted together: one completion for all.

    Registered in `pending` under each of its task ids, like a future.
    The completer stores each claimed result dictionary (None when it was
    claimed elsewhere) and calls `on_done` once, on its own thread, when
    the last one is in; close() calls it for a group still waiting, whose
    missing ids never ran. Only the completer writes `results` and `left`
    after registration (and close(), once the completer has stopped).
    """

    __slots__ = ("results", "left", "on_done")

    def __init__(self, on_done: Callable[[], None]) -> None:
        self.results: dict[int, _ResultDict | None] = {}
        self.left = 0  # set under the completer's lock, with the registrations
        self.on_done = on_done

    def add(self, task_id: int, values: _ResultDict | None) -> None:
        self.results[task_id] = values
        self.left -= 1
        if self.left == 0:
            self.on_done()


def _resolve_on_loop(items: list[tuple[asyncio.Future[Result], Result]]) -> None:
    """Runs on the waiters' loop: a cancelled await has its result dropped."""
    for waiter, result in items:
        if not waiter.done():
            waiter.set_result(result)


def _cancel_on_loop(waiters: list[asyncio.Future[Result]]) -> None:
    for waiter in waiters:
        waiter.cancel()


_COMPLETER = object()  # the completer's token as a future's `_claimer`


class _Completer:
    """The completion path of one Scheduler (see the module docstring).

    Holds no reference to the Scheduler, so that an abandoned Scheduler can
    be collected and close it.
    """

    def __init__(self, core: _idlewick_core.Scheduler) -> None:
        self.core = core
        self.lock = threading.Lock()
        self.idle = threading.Condition(self.lock)
        self.pending: dict[int, _Entry | _Group] = {}  # registered under lock
        self.closed = False  # guarded by lock
        self.draining = False  # set under lock by close(wait=True)
        self.thread: threading.Thread | None = None  # set once, under lock
        core.enable_completion_queue()

    def start(self) -> None:
        with self.lock:
            if self.thread is None:
                self.thread = threading.Thread(target=self.run, name="idlewick-completer",
                                               daemon=True)
                self.thread.start()

    def submit(
        self,
        kind: str,
        text: str,
        array: numpy.typing.ArrayLike | None,
        device: str | None,
        target: _TaskFuture | asyncio.Future[Result],
        session: Session,
    ) -> int:
        """Enqueues a session's turn and registers `target` for the completer."""
        with self.lock:
            task_id = self.enqueue(kind, text, array, device)
            self.pending[task_id] = _Pending(target, kind, device, session)
        return task_id

    def enqueue(self, kind: str, text: str, array: numpy.typing.ArrayLike | None,
                device: str | None) -> int:
        """Queues one task in the core (pinned to `device` unless None).

        Raises SchedulerClosed after close(): under the lock for a caller
        that registers the task, so that close() sees it registered.
        """
        if self.closed:
            raise SchedulerClosed("the scheduler is closed")
        if device is None:
            return self.core.enqueue_task(kind, text, array)
        return self.core.enqueue_task_on_device(device, kind, text, array)

    def register(self, task_id: int, waiter: asyncio.Future[Result]) -> None:
        """Registers the waiter of a task enqueued by its caller."""
        with self.lock:
            if self.closed:
                raise SchedulerClosed("the scheduler is closed")
            self.pending[task_id] = waiter

    def submit_group(
        self,
        tasks: list[tuple[str, str, Any, str | None]],
        group: _Group,
    ) -> list[int | str]:
        """Enqueues (kind, text, array, device) tasks as one group.

        Returns each task's id, or, for a task the core refused (an unknown
        kind or device), the error as text: the others still run. `group`
        is done when every enqueued task is; with none enqueued it never is.
        """
        outcomes: list[int | str] = []
        enqueue = self.core.enqueue_task
        on_device = self.core.enqueue_task_on_device
        with self.lock:
            if self.closed:
                raise SchedulerClosed("the scheduler is closed")
            pending = self.pending
            for kind, text, array, device in tasks:
                try:
                    if device is None:
                        task_id = enqueue(kind, text, array)
                    else:
                        task_id = on_device(device, kind, text, array)
                except (ValueError, TypeError) as error:
                    outcomes.append(f"{type(error).__name__}: {error}")
                    continue
                pending[task_id] = group
                outcomes.append(task_id)
            # The completer pops under this lock, so none of these ids can
            # complete before the count is set.
            group.left = sum(1 for outcome in outcomes if type(outcome) is int)
        return outcomes

    def run(self) -> None:
        take = self.core.take_completed
        while True:
            batch = take(-1)
            if not batch:  # closed, and everything published is handed out
                return
            self.complete_batch(batch)

    def complete_batch(self, batch: list[tuple[int, str]]) -> None:
        """Completes every entry of `batch` (from take_completed) still pending."""
        pending = self.pending
        found: list[tuple[_Entry, int, str]] = []
        groups: list[tuple[_Group, int]] = []
        with self.lock:
            for task_id, device in batch:
                entry = pending.get(task_id)
                # None: completed by its caller, or not ours (enqueued
                # through the core). A future whose result a thread waits
                # for is left to that thread (_TaskFuture.result).
                if entry is None or (type(entry) is _TaskFuture
                                     and entry.__dict__.setdefault("_claimer", _COMPLETER)
                                     is not _COMPLETER):
                    continue
                del pending[task_id]
                if isinstance(entry, _Group):
                    groups.append((entry, task_id))
                else:
                    found.append((entry, task_id, device))
            if self.draining and not pending:
                self.idle.notify_all()
        for group, task_id in groups:
            group.add(task_id, self.core.try_get_result(task_id))
        loops: dict[asyncio.AbstractEventLoop, list[tuple[asyncio.Future[Result], Result]]] = {}
        for entry, task_id, device in found:
            if isinstance(entry, _Pending):
                entry.session._ran(entry.kind, entry.device, device)
                target = entry.target
            else:
                target = entry
            values = self.core.try_get_result(task_id)
            if isinstance(target, _TaskFuture):
                if values is None:
                    target._finish(exception=_claimed_elsewhere(task_id))
                else:
                    target._finish(Result.from_dict(values))
            elif values is None:
                _fail_on_loop(target, _claimed_elsewhere(task_id))
            else:
                loops.setdefault(target.get_loop(), []).append((target, Result.from_dict(values)))
        for loop, items in loops.items():
            try:
                loop.call_soon_threadsafe(_resolve_on_loop, items)
            except RuntimeError:
                pass  # the loop is closed; nobody is left to await these

    def notify_idle(self) -> None:
        """Tells a close(wait=True) that `pending` is empty, after a caller
        popped the last entry (without the lock)."""
        with self.lock:
            self.idle.notify_all()

    def take(self, task_id: int) -> Result | None:
        """For `await run()`: claims the stored result of a task whose entry
        nobody popped yet; None when the completer has it. Its waiter is then
        left unresolved, for the caller that returns the result instead."""
        pending = self.pending
        entry = pending.pop(task_id, None)
        if entry is None:
            return None
        if self.draining and not pending:
            self.notify_idle()
        values = self.core.try_get_result(task_id)
        if values is None:
            _fail_on_loop(entry, _claimed_elsewhere(task_id))  # type: ignore[arg-type]
            return None
        return Result.from_dict(values)

    def close(self, wait: bool) -> None:
        """Stops the core and the completer; idempotent.

        With `wait`, first lets every submitted task complete (the scheduler
        must be running for that). Whatever is still pending afterwards is
        cancelled: its task never ran.
        """
        with self.lock:
            if self.closed:
                return
            self.closed = True
            # The completer itself (a done-callback closing the scheduler)
            # cannot wait for the batches it would have to complete.
            completer_alive = self.thread is not None and self.thread is not threading.current_thread()
            if wait and completer_alive and self.core.is_running:
                self.draining = True
                while self.pending:
                    self.idle.wait()
        # Workers finish the task in hand and store it; the completer hands
        # that out too before it sees the queue closed and drained.
        self.core.stop()
        self.core.close_completion_queue()
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join()
        with self.lock:
            leftovers = list(self.pending.values())
            self.pending.clear()
        loops: dict[asyncio.AbstractEventLoop, list[asyncio.Future[Result]]] = {}
        groups: dict[int, _Group] = {}
        for entry in leftovers:
            target = entry.target if isinstance(entry, _Pending) else entry
            if isinstance(target, _Group):
                groups[id(target)] = target
            elif isinstance(target, _TaskFuture):
                target.cancel()
            else:
                loops.setdefault(target.get_loop(), []).append(target)
        for loop, waiters in loops.items():
            try:
                loop.call_soon_threadsafe(_cancel_on_loop, waiters)
            except RuntimeError:
                pass
        for group in groups.values():
            group.on_done()


def _claimed_elsewhere(task_id: int) -> RuntimeError:
    return RuntimeError(f"the result of task {task_id} was claimed elsewhere")


def _fail_on_loop(waiter: asyncio.Future[Result], error: BaseException) -> None:
    try:
        waiter.get_loop().call_soon_threadsafe(
            lambda: None if waiter.done() else waiter.set_exception(error))
    except RuntimeError:
        pass  # the loop is closed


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
    """

    def __init__(self, llama_model_path: str = "") -> None:
        self._core = _idlewick_core.Scheduler(llama_model_path)
        self._completer = _Completer(self._core)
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
        for an unknown kind or device, SchedulerClosed after close().
        """
        completer = self._completer
        # Registers the future itself (completer.submit wraps a session's turn
        # in a _Pending). The future is made after the enqueue: the worker runs
        # the task meanwhile, whereas every step before the enqueue lengthens
        # the round trip of a caller that waits for each task.
        with completer.lock:
            task_id = completer.enqueue(kind, text, array, device)
            completer.pending[task_id] = future = _TaskFuture()
        future._task_id = task_id
        future._completer = completer
        return future

    async def run(
        self,
        kind: str,
        text: str = "",
        array: numpy.typing.ArrayLike | None = None,
        *,
        device: str | None = None,
    ) -> Result:
        """Enqueues one task and waits for its Result without blocking the loop."""
        completer = self._completer
        core = completer.core
        task_id = completer.enqueue(kind, text, array, device)
        # A task of a few microseconds is done moments after it is queued: when
        # nothing else is in flight, its result is watched for (tens of
        # microseconds at most, less than a wake-up of this loop costs) and
        # taken here, unregistered, so the completer never hears of it. As
        # with any awaitable that is already done, this returns without
        # yielding to the loop. With others in flight it is only looked for,
        # so that many awaits never add up watches.
        alone = not completer.pending
        if core.watch_until_stored(task_id) if alone else core.wait_until_stored(task_id, 0):
            result = core.claim_when_stored(task_id, 0, Result)
            if result is None:
                raise _claimed_elsewhere(task_id)
            return result
        waiter: asyncio.Future[Result] = asyncio.get_running_loop().create_future()
        completer.register(task_id, waiter)
        # The completer skips an id it meets unregistered: a result stored
        # before the registration is taken here.
        if core.wait_until_stored(task_id, 0):
            taken = completer.take(task_id)
            if taken is not None:
                return taken
        return await waiter

    def session(self) -> Session:
        """A chat session: its turns stay on the device of its first turn."""
        from idlewick._session import Session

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

    # --- shared with Session, which passes itself ---------------------------------

    def _submit_for(
        self,
        session: Session,
        kind: str,
        text: str,
        array: numpy.typing.ArrayLike | None,
        device: str | None,
    ) -> concurrent.futures.Future[Result]:
        # A session's turn is completed by the completer, which learns the
        # device it ran on.
        future = _TaskFuture()
        self._completer.submit(kind, text, array, device, future, session)
        return future

    async def _run_for(
        self,
        session: Session,
        kind: str,
        text: str,
        array: numpy.typing.ArrayLike | None,
        device: str | None,
    ) -> Result:
        waiter: asyncio.Future[Result] = asyncio.get_running_loop().create_future()
        self._completer.submit(kind, text, array, device, waiter, session)
        return await waiter

    def _submit_group(
        self,
        tasks: list[tuple[str, str, Any, str | None]],
        on_done: Callable[[], None],
    ) -> tuple[list[int | str], _Group]:
        """Enqueues many (kind, text, array, device) tasks with one completion.

        For a caller that wants a batch's results together (a node of a
        cluster): no future per task. Returns each task's id, or its error
        as text when the core refused it, and the group, whose ``results``
        map each id to its result dictionary once ``on_done`` has been
        called (on the completer thread, or from close() for a group still
        waiting, with the ids that never ran missing); it must not raise.
        ``on_done`` is not called when no task was enqueued. Raises
        SchedulerClosed after close().
        """
        group = _Group(on_done)
        return self._completer.submit_group(tasks, group), group
