"""The completion path: how a stored result becomes a completed future.

Every result the core stores, from a worker or from a refusal, is recorded
on the core's completion queue unless a caller is already waiting for it
there (`claim_when_stored`). This file owns every step from there to a
completed future or awaitable; nothing else claims a registered task's
result.

Entries. `pending` maps a task id to what waits for it: a `TaskFuture`
(from `submit`), an `asyncio.Future` (from `run`, registered only when the
result is not there at once), a `Group` (many tasks, one completion) or a
stream's `Feed`. An entry is registered under `lock` in the same step as
its task is enqueued (`submit`, `stream`), or after it (`run`, which then
looks once more itself).

Invariants:
  1. A result is claimed from the core once (the core's claim-once store
     decides), and whoever claims a registered task's result removes its
     entry and completes it with `deliver`. Nobody completes an entry
     without having claimed its result, except `close`, which cancels what
     is left once the completer has stopped.
  2. Who may claim: the completer thread, for an id of its batch that is
     registered when it looks (under `lock`); the one thread blocked in
     `TaskFuture.result()`, which first takes the future's `_claimer` slot
     (the completer takes the same slot right before claiming a
     `TaskFuture`'s result, so one of them waits in the core and the other
     never does); and `run()`, for its own task. The completer takes the
     slots of its batch one at a time, never ahead: a done-callback it runs
     may block in `result()` of a future later in the same batch, which
     then claims its own result.
  3. When a result is withdrawn: the core leaves a result out of the queue
     while a caller waits for it in `claim_when_stored`, and withdraws its
     entry when such a caller finds it stored. An id the completer meets
     unregistered or claimed is skipped: its claimer completes it.
  4. Conversion failure: a claim whose result cannot be converted (text
     that is not UTF-8) has still taken the result; the claim returns the
     exception and the claimer fails that one entry with it. Any exception
     while completing one entry fails that entry only; the completer never
     stops before `close`.
  5. Cancel: `cancel` asks the core to drop the task. When the core agrees
     (no result stored), no result will ever come: the canceller removes
     the entry. When the result is stored already, the entry stays and its
     claimer completes it as usual (a cancelled future keeps its
     cancellation). What `close` ends unfinished fails with `Closed` (a
     SchedulerClosed that is also a concurrent.futures.CancelledError):
     a future is cancelled and raises it, an await and a stream fail with
     it, so an awaiting task is never cancelled by somebody else's close.
  6. Streams: the core publishes a "pieces ready" event (device None) for a
     streaming task before its result; the completer moves the buffered
     pieces into the task's Feed, then ends the Feed with the claimed
     Result. A Feed is only ever fed by the completer thread.

Threads and locks:
  * `lock` makes enqueueing and registering one step for `submit`, and
    guards the completer's look-ups, `closed` and `draining`. It is never
    held while a result is claimed or a future is completed, so callbacks
    may submit again.
  * `idle` (on `lock`) is notified when `pending` empties during
    close(wait=True), which waits on it in slices so as to tell, now and
    then, what holds the tasks it waits for, and to let Ctrl-C end the
    wait. Entries are removed with the atomic `dict.pop`.
  * fork(): a `_claimer` slot taken by a thread that the child does not
    have is given back there (`reset_in_child`), and before the new
    completer starts, the child looks once for the stored results of the
    futures pending at the fork (the parent's completer may have taken
    them off the queue).
  * Callbacks run on the thread that completes the future: the completer,
    as executors run them on their workers, or the thread waiting in
    `result()`. asyncio waiters are resolved on their own loop.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import logging
import os
import threading
import time
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import _idlewick_core
import numpy

from idlewick import _checks as checks
from idlewick._future import _FINISHED, Future
from idlewick._result import Result
from idlewick._stream import Feed
from idlewick._telemetry import DEVICES, KINDS

if TYPE_CHECKING:
    import numpy.typing
    from idlewick._result import ResultDict

__all__ = ["ClosedUnfinished", "Completer", "Group", "SchedulerClosed", "TaskFuture"]

log = logging.getLogger("idlewick")


class SchedulerClosed(RuntimeError):
    """The Scheduler was closed: it takes no new work."""


class ClosedUnfinished(SchedulerClosed, concurrent.futures.CancelledError):
    """The Scheduler was closed before the task finished; the task never ran,
    or its result was dropped.

    Also a concurrent.futures.CancelledError, as a future that close()
    cancels always raised; never an asyncio.CancelledError, which would
    read as a cancel of the awaiting task itself.
    """


def _unfinished(task_id: int) -> ClosedUnfinished:
    return ClosedUnfinished(f"the scheduler was closed before task {task_id} finished")


# close(wait=True) looks this often at what holds the tasks it waits for...
_DRAIN_LOOK_S = 1.0
# ...and tells it through the "idlewick" logger at most this often.
_DRAIN_LOG_S = 10.0


# claim_when_stored takes whole milliseconds in an int32: the longest wait one
# call can ask for (about 25 days). A future still pending after that waits
# on through the completer.
_LONGEST_WAIT_MS = 2**31 - 1

_COMPLETER: list[None] = []  # the completer's token as a future's `_claimer`


class TaskFuture(Future[Result]):
    """A Future whose result() claims its task's result itself (invariant 2).

    Everything else behaves as concurrent.futures.Future.
    """

    _completer: Completer | None = None  # set right after the task is queued
    _task_id: int = 0
    # The device whose pause would hold the task, for a kind a pause holds;
    # None for the others, which a pause never holds.
    _held_on: str | None = None

    @property
    def held_reason(self) -> str | None:
        """Why the task is held on its device now: that device's pause
        reason ("owner busy: 83 % processor use by other programs", "paused
        by hand"), while a pause there holds the task's kind and the future
        is not done; None otherwise."""
        device = self._held_on
        completer = self._completer
        if device is None or completer is None or self.done():
            return None
        return completer.pause_reason(device)

    def running(self) -> bool:
        """True while a device runs the task (or holds it, started, between
        two steps for a pause); False while it is queued and once done."""
        completer = self._completer
        if completer is None or self.done():
            return False
        return completer.core.is_task_running(self._task_id)

    def cancel(self) -> bool:
        """Cancels the future and its task: a queued task never runs, a
        running generation stops at its next step (invariant 5)."""
        if not super().cancel():
            return False
        completer = self._completer
        if completer is not None:
            completer.cancel(self._task_id)
        return True

    def result(self, timeout: float | None = None) -> Result:
        completer = self._completer
        own = self.__dict__
        me: list[None] = []  # a token no other caller holds; a list is the cheapest to make
        # Only a future nothing has touched yet ("_state" absent: pending),
        # and only the first thread to ask: the others wait for the future.
        if completer is not None and "_state" not in own and own.setdefault("_claimer", me) is me:
            wait_ms = _LONGEST_WAIT_MS if timeout is None else int(timeout * 1000)
            if wait_ms > _LONGEST_WAIT_MS:
                wait_ms = _LONGEST_WAIT_MS
            task_id = self._task_id
            try:
                claimed: Claimed | None = completer.core.claim_when_stored(
                    task_id, wait_ms, Result)
            except BaseException:  # Ctrl-C: nothing was claimed by the wait
                claimed = self._let_go(completer, me)
                if claimed is not None:
                    completer.remove(task_id)
                    deliver(self, claimed)
                raise
            if claimed is None:
                claimed = self._let_go(completer, me)
            if claimed is not None:
                pending = completer.pending
                pending.pop(task_id, None)  # gone already if close() cancelled it
                if completer.draining and not pending:
                    completer.notify_idle()
                if type(claimed) is not Result:
                    deliver(self, claimed)
                else:
                    # _finish's first steps, without its call: for a future
                    # nothing else has looked at, they are all it does. A
                    # cancel that came first, a waiter or a callback (the
                    # lock was made) take the whole of _finish, which reads
                    # the state this leaves.
                    self._result = claimed
                    if (own.setdefault("_state", _FINISHED) is not _FINISHED
                            or "_condition" in own):
                        self._finish(claimed)
            elif not completer.closed:
                timeout = 0.0  # the time is up; close() cancels the future any moment
        if self._state is _FINISHED and self._exception is None:
            return self._result  # type: ignore[return-value]
        return super().result(timeout)

    def exception(self, timeout: float | None = None) -> BaseException | None:
        """As concurrent.futures.Future.exception, waiting as result() does:
        claiming the task's result on this thread."""
        try:
            self.result(timeout)
        except BaseException:
            if not self.done():
                raise  # the time is up, or Ctrl-C
        return super().exception(0)

    def _let_go(self, completer: Completer, me: list[None]) -> Claimed | None:
        """Gives the claim back after a wait that claimed nothing.

        A result stored after the wait was published, and the completer may
        have skipped it while the slot was held: it is looked for once more
        without the slot, and claimed here if it is there.
        """
        own = self.__dict__
        own.pop("_claimer", None)  # gone already in a child of fork(): see reset_in_child
        core = completer.core
        task_id = self._task_id
        if core.wait_until_stored(task_id, 0) and own.setdefault("_claimer", me) is me:
            claimed: Claimed | None = core.claim_when_stored(task_id, 0, Result)
            return claimed_elsewhere(task_id) if claimed is None else claimed
        return None


class Group:
    """Tasks submitted together and wanted together: one completion for all.

    Registered in `pending` under each of its task ids. Its claimers store
    each result dictionary with the "device" that served it added last
    (None when it was claimed outside the package, an exception when it
    could not be converted) and the last one calls
    `on_done`; close() calls it for a group still waiting, whose missing
    ids never ran. `left` is set under the completer's lock with the
    registrations and lowered only by the completer thread.
    """

    __slots__ = ("results", "left", "on_done")

    def __init__(self, on_done: Callable[[], None]) -> None:
        self.results: dict[int, ResultDict | BaseException | None] = {}
        self.left = 0
        self.on_done = on_done

    def add(self, task_id: int, values: ResultDict | BaseException | None) -> None:
        self.results[task_id] = values
        self.left -= 1
        if self.left == 0:
            self.on_done()


Entry = TaskFuture | asyncio.Future[Result] | Group | Feed
# What a claim gives: the Result, or the exception its conversion raised.
# The module's generated stub says Any for its claims (one signature whose
# result follows `result_type`), so what takes a claim is annotated with this.
Claimed = Result | BaseException


def deliver(entry: TaskFuture | asyncio.Future[Result], claimed: Claimed) -> None:
    """Completes one claimed entry: the one place a result becomes a future's.

    Runs on the claimer's thread; an asyncio waiter is resolved on its own
    loop. A future cancelled meanwhile keeps its cancellation.
    """
    if isinstance(entry, TaskFuture):
        if isinstance(claimed, BaseException):
            entry._finish(exception=claimed)
        else:
            entry._finish(claimed)
        return
    try:
        entry.get_loop().call_soon_threadsafe(_resolve_on_loop, entry, claimed)
    except RuntimeError:
        pass  # the loop is closed; nobody is left to await this


def _resolve_on_loop(waiter: asyncio.Future[Result], claimed: Claimed) -> None:
    """Runs on the waiter's loop: a cancelled await has its result dropped."""
    if waiter.done():
        return
    if isinstance(claimed, BaseException):
        waiter.set_exception(claimed)
    else:
        waiter.set_result(claimed)


def _resolve_all_on_loop(completed: list[tuple[asyncio.Future[Result], Claimed]]) -> None:
    """Runs on the waiters' loop: one wake-up of the loop for a batch."""
    for waiter, claimed in completed:
        _resolve_on_loop(waiter, claimed)


def claimed_elsewhere(task_id: int) -> RuntimeError:
    return RuntimeError(f"the result of task {task_id} was claimed elsewhere")


class Completer:
    """The completion path of one Scheduler (see the module docstring).

    Holds no reference to the Scheduler, so that an abandoned Scheduler can
    be collected and close it.
    """

    def __init__(self, core: _idlewick_core.Scheduler) -> None:
        self.core = core
        self.lock = threading.Lock()
        self.idle = threading.Condition(self.lock)
        self.pending: dict[int, Entry] = {}
        self.closed = False  # guarded by lock
        self.draining = False  # set under lock by close(wait=True)
        self.thread: threading.Thread | None = None  # set under lock
        # run() watches for a lone task's result before its loop sleeps; a
        # caller whose loop has other work in flight that the completer does
        # not see (a server's requests) turns that off.
        self.watch_lone = True
        # The kinds a pause holds (set by the Scheduler from its policy): a
        # future of one of them notes its device, for held_reason.
        self.held_kinds: frozenset[str] = frozenset(("embedding", "image_generation"))
        self.orphans: list[int] = []  # see reset_in_child
        # Chat turns held back in sessions, not yet sent (hold_back); guarded by lock.
        self.backlog = 0
        # The thread that finishes close() (set there), and the event it sets
        # once it has: a later close() waits for it.
        self.closer: threading.Thread | None = None
        self.finished = threading.Event()
        core.enable_completion_queue()
        _live.add(self)

    # --- registering ------------------------------------------------------------

    def start(self) -> None:
        """Starts the core and the completer thread; idempotent. Raises
        SchedulerClosed after close()."""
        with self.lock:
            if self.closed:
                raise SchedulerClosed("the scheduler is closed: make a new one")
            if self.thread is None:
                self.core.start()
                if self.orphans:
                    self._adopt_orphans()
                self.thread = threading.Thread(target=self.serve, name="idlewick-completer",
                                               daemon=True)
                self.thread.start()

    def _started(self) -> None:
        """Starts everything at the first task, and again at the first task
        of a fork child: nothing is queued where no worker takes it. Call
        without the lock."""
        if self.thread is None:
            self.start()

    def enqueue(self, kind: str, text: str, array: numpy.typing.ArrayLike | None,
                device: str | None, options: dict[str, Any] | None = None,
                held_back: bool = False) -> int:
        """Queues one task in the core (pinned to `device` unless None).

        Raises SchedulerClosed after close(): under the lock for a caller
        that registers the task, so that close() sees it registered. A
        caller holding the lock calls _started() before taking it. A turn
        `held_back` (see hold_back) is still taken while close() waits.
        """
        if self.thread is None:
            self._started()
        if self.closed and not (held_back and self.draining):
            raise SchedulerClosed("the scheduler is closed")
        if type(text) is not str:
            _refuse_text(text)
        if type(kind) is not str or (device is not None and type(device) is not str):
            _refuse_names(kind, device)
        if array is not None and (type(array) is not numpy.ndarray
                                  or array.dtype.kind not in "fiu"):
            array = checks.array(array)
        if options is not None:
            return self.core.enqueue(kind, text, array, device=device, **options)
        if device is None:
            return self.core.enqueue_task(kind, text, array)
        return self.core.enqueue_task_on_device(device, kind, text, array)

    def submit(self, kind: str, text: str, array: numpy.typing.ArrayLike | None,
               device: str | None, options: dict[str, Any] | None = None,
               held_back: bool = False) -> TaskFuture:
        """Enqueues one task and registers its future in the same step.

        `options` are the native enqueue's keyword arguments (deadline,
        settings, session), None for a plain task. A turn `held_back` (see
        hold_back) is no longer counted once this returns or raises.
        """

        if type(text) is not str:
            _refuse_text(text)
        if type(kind) is not str or (device is not None and type(device) is not str):
            _refuse_names(kind, device)
        if array is not None and (type(array) is not numpy.ndarray
                                  or array.dtype.kind not in "fiu"):
            array = checks.array(array)
        if self.thread is None:
            self._started()
        core = self.core
        # The device whose pause would hold the task, for held_reason: a
        # routed task's is routing's choice a moment before the enqueue
        # routes it, which is the same but for a change of load or health
        # in between. Only for a kind that a pause holds.
        held_on = None
        # A task queued in the interactive lane is held as text generation is.
        lane = "text_generation" if options is not None and options.get("interactive") else kind
        if lane in self.held_kinds:
            held_on = device if device is not None else core.select_device(kind)
        with self.lock:
            # enqueue()'s steps, without its call: a caller that waits for
            # each task pays for every step before the worker can start.
            try:
                if self.closed and not (held_back and self.draining):
                    raise SchedulerClosed("the scheduler is closed")
                if options is not None:
                    task_id = core.enqueue(kind, text, array, device=device, **options)
                elif device is None:
                    task_id = core.enqueue_task(kind, text, array)
                else:
                    task_id = core.enqueue_task_on_device(device, kind, text, array)
            except BaseException:
                if held_back:
                    self._let_go_locked()
                raise
            # Made after the enqueue: the worker runs the task meanwhile.
            self.pending[task_id] = future = TaskFuture()
            if held_back:
                self.backlog -= 1  # counted in pending now, in the same step
        future._task_id = task_id
        future._completer = self
        if held_on is not None:
            future._held_on = held_on
        return future

    async def run(self, kind: str, text: str, array: numpy.typing.ArrayLike | None,
                  device: str | None, options: dict[str, Any] | None = None,
                  held_back: bool = False) -> Result:
        """Enqueues one task and awaits its Result; cancelling the await
        cancels the task. A turn `held_back` (see hold_back) is no longer
        counted once the task is registered, claimed, or refused."""
        core = self.core
        try:
            task_id = self.enqueue(kind, text, array, device, options, held_back)
        except BaseException:
            if held_back:
                self.let_go()
            raise
        # A task of a few microseconds is done moments after it is queued:
        # when nothing else is in flight, its result is watched for (tens of
        # microseconds at most, less than a wake-up of this loop costs) and
        # taken here unregistered, so the completer skips it. With others in
        # flight it is only looked for, so that many awaits never add up
        # watches.
        if (core.watch_until_stored(task_id) if self.watch_lone and not self.pending
                else core.wait_until_stored(task_id, 0)):
            if held_back:
                self.let_go()
            return _unwrap(core.claim_when_stored(task_id, 0, Result), task_id)
        waiter: asyncio.Future[Result] = asyncio.get_running_loop().create_future()
        claimed = self._register(task_id, waiter, held_back)
        if claimed is not None:
            return _unwrap(claimed, task_id)
        try:
            return await waiter
        except asyncio.CancelledError:
            if not waiter.done() or waiter.cancelled():
                self.cancel(task_id)
            raise

    def _register(self, task_id: int, waiter: asyncio.Future[Result],
                  held_back: bool = False) -> Claimed | None:
        """Registers `waiter` for the task's result, or returns the result
        when it was stored first: the completer skipped the id if it met it
        before the registration, so it is claimed here (invariant 1)."""
        with self.lock:
            if self.closed and not (held_back and self.draining):
                if held_back:
                    self._let_go_locked()
                raise SchedulerClosed("the scheduler is closed")
            self.pending[task_id] = waiter
            if held_back:
                self.backlog -= 1
        claimed: Claimed | None = self.core.claim_when_stored(task_id, 0, Result)
        if claimed is not None:
            self.remove(task_id)
        return claimed

    def enqueue_for(self, waiter: asyncio.Future[Result], kind: str, text: str,
                    array: numpy.typing.ArrayLike | None, device: str | None,
                    options: dict[str, Any] | None = None) -> int:
        """As run() without its coroutine: enqueues one task whose Result
        resolves `waiter`, a future of the running loop; for a caller that
        starts many awaits at once (a server). Cancelling `waiter` cancels
        the task. Raises as enqueue() does, before anything is registered."""
        task_id = self.enqueue(kind, text, array, device, options)
        claimed = self._register(task_id, waiter)
        if claimed is not None:
            _resolve_on_loop(waiter, claimed)
        else:
            waiter.add_done_callback(functools.partial(self._cancel_if_cancelled, task_id))
        return task_id

    def _cancel_if_cancelled(self, task_id: int, waiter: asyncio.Future[Result]) -> None:
        if waiter.cancelled():
            self.cancel(task_id)

    def enqueue_all_for(self, tasks: list[tuple[asyncio.Future[Result], str, str,
                                                dict[str, Any] | None]]) -> None:
        """enqueue_for() of (waiter, kind, text, options) tasks, queued back
        to back and registered in the same step as their enqueue (the
        completer looks up under the lock, so none can be missed). A task
        the core refuses has the error set on its waiter; the others still
        run. A waiter done already (cancelled) is skipped."""
        registered = []
        pending = self.pending
        self._started()
        with self.lock:
            for waiter, kind, text, options in tasks:
                if waiter.done():
                    continue
                try:
                    task_id = self.enqueue(kind, text, None, None, options)
                except Exception as error:  # noqa: BLE001 - QueueFull and the like: the task's
                    waiter.set_exception(error)
                    continue
                pending[task_id] = waiter
                registered.append((task_id, waiter))
        for task_id, waiter in registered:
            waiter.add_done_callback(functools.partial(self._cancel_if_cancelled, task_id))

    def stream(self, kind: str, text: str, device: str | None, options: dict[str, Any],
               on_end: Callable[[Result], None] | None = None,
               feed: Feed | None = None, held_back: bool = False) -> tuple[int, Feed]:
        """Enqueues one streaming task and registers its Feed in the same
        step: `feed` (made before the task, for a consumer that may read it
        first), or a new one that calls `on_end`. A turn `held_back` (see
        hold_back) is no longer counted once this returns or raises."""
        if feed is None:
            feed = Feed(on_end)
        self._started()
        with self.lock:
            try:
                task_id = self.enqueue(kind, text, None, device, {**options, "stream": True},
                                       held_back)
            except BaseException:
                if held_back:
                    self._let_go_locked()
                raise
            self.pending[task_id] = feed
            if held_back:
                self.backlog -= 1
        return task_id, feed

    # --- turns that sessions hold back ------------------------------------------------

    def hold_back(self) -> None:
        """Counts a chat turn that its session holds back behind an earlier
        one: close(wait=True) waits for it as for a submitted task, and
        takes it when it goes out (held_back=True). Raises SchedulerClosed
        after close(). Every count ends in one of: the turn's submit, stream
        or run with held_back (which return or raise), or let_go()."""
        with self.lock:
            if self.closed:
                raise SchedulerClosed("the scheduler is closed")
            self.backlog += 1

    def let_go(self) -> None:
        """A turn counted by hold_back ends without going out."""
        with self.lock:
            self._let_go_locked()

    def _let_go_locked(self) -> None:
        self.backlog -= 1
        if self.draining and not self.backlog and not self.pending:
            self.idle.notify_all()

    def cancel(self, task_id: int) -> bool:
        """Asks the core to drop the task (invariant 5); True when no result
        will come, and the entry is then gone."""
        if not self.core.cancel_task(task_id):
            return False
        self.remove(task_id)
        return True

    def cancel_queued(self) -> None:
        """Cancels the futures (from submit) whose tasks have not started."""
        running = self.core.is_task_running
        for task_id, entry in list(self.pending.items()):  # list(): one step under the GIL
            if type(entry) is TaskFuture and not running(task_id):
                entry.cancel()

    def submit_group(self, tasks: list[tuple[str, str, Any, str | None]],
                     group: Group) -> list[int | str]:
        """Enqueues (kind, text, array, device) tasks as one group.

        Returns each task's id, or, for a task the core refused (an unknown
        kind or device), the error as text: the others still run. `group`
        is done when every enqueued task is; with none enqueued it never is.
        """
        outcomes: list[int | str] = []
        self._started()
        with self.lock:
            if self.closed:
                raise SchedulerClosed("the scheduler is closed")
            pending = self.pending
            for kind, text, array, device in tasks:
                try:
                    task_id = self.enqueue(kind, text, array, device)
                except (ValueError, TypeError) as error:
                    outcomes.append(f"{type(error).__name__}: {error}")
                    continue
                pending[task_id] = group
                outcomes.append(task_id)
            # The completer looks up under this lock: none of these ids can
            # complete before the count is set.
            group.left = sum(1 for outcome in outcomes if type(outcome) is int)
        return outcomes

    def remove(self, task_id: int) -> None:
        """Removes a claimed task's entry, telling a draining close()."""
        pending = self.pending
        pending.pop(task_id, None)  # gone already if close() cancelled it meanwhile
        if self.draining and not pending:
            self.notify_idle()

    def notify_idle(self) -> None:
        with self.lock:
            self.idle.notify_all()

    # --- the completer thread ---------------------------------------------------

    def serve(self) -> None:
        take = self.core.take_completed
        while True:
            batch = take(-1)
            if not batch:  # closed, and everything published is handed out
                return
            self.complete_batch(batch)

    def complete_batch(self, batch: list[tuple[int, str]]) -> None:
        """Claims and completes every registered entry of `batch` (from take_completed)."""
        mine: list[tuple[int, Entry, str]] = []
        pending = self.pending
        with self.lock:
            for task_id, device in batch:
                entry = pending.get(task_id)
                if device is None:  # pieces ready (invariant 6)
                    if type(entry) is Feed:
                        mine.append((task_id, entry, ""))
                    continue
                # None: not ours (enqueued through the core), or claimed and
                # completed by its caller.
                if entry is not None:
                    mine.append((task_id, entry, device))
        claim = self.core.claim_result
        # The asyncio waiters of the batch, resolved with one call per loop.
        waiters: dict[asyncio.AbstractEventLoop, list[tuple[asyncio.Future[Result], Claimed]]] = {}
        for task_id, entry, device in mine:
            if not device:
                try:
                    entry.push(self.core.take_pieces(task_id))  # type: ignore[union-attr]
                except BaseException:  # noqa: BLE001, S110 - the result still ends it
                    pass
                continue
            # A future whose caller waits in the core is left to that caller
            # (invariant 2). Its slot is taken only now, after the callbacks
            # of the entries before it ran: one of them may be that caller.
            if (type(entry) is TaskFuture
                    and entry.__dict__.setdefault("_claimer", _COMPLETER) is not _COMPLETER):
                continue
            try:
                # A group's caller wants the plain dictionaries.
                claimed: Claimed | ResultDict | None = claim(
                    task_id, None if type(entry) is Group else Result)
            except BaseException as error:  # noqa: BLE001 - one entry fails, the thread goes on
                claimed = error
            if type(claimed) is dict:
                claimed["device"] = device  # type: ignore[typeddict-unknown-key]
            try:
                waiting = self._complete_one(task_id, entry, claimed)
                if waiting is not None:
                    waiters.setdefault(waiting[0].get_loop(), []).append(waiting)
            except BaseException:  # noqa: BLE001, S110 - a raising callback of a group
                pass
        for loop, completed in waiters.items():
            try:
                loop.call_soon_threadsafe(_resolve_all_on_loop, completed)
            except RuntimeError:
                pass  # the loop is closed; nobody is left to await these
        if self.draining and not pending:
            with self.lock:
                self.idle.notify_all()

    def _complete_one(self, task_id: int, entry: Entry,
                      claimed: Claimed | ResultDict | None,
                      ) -> tuple[asyncio.Future[Result], Claimed] | None:
        """Completes `entry`, or returns it with its result when it is an
        asyncio waiter, which the caller resolves on its loop with the
        others of the batch."""
        if isinstance(entry, Group):
            if self.pending.pop(task_id, None) is not None:
                entry.add(task_id, claimed)  # type: ignore[arg-type]
            return None
        if claimed is None:
            if isinstance(entry, (TaskFuture, Feed)):
                # The completer holds its slot, so only a caller of the raw
                # core can have taken the result.
                claimed = claimed_elsewhere(task_id)
            else:
                return None  # run() claimed it and returns it itself
        self.pending.pop(task_id, None)
        if type(entry) is Feed:
            entry.end(claimed)  # type: ignore[arg-type]
            return None
        if type(entry) is TaskFuture:
            deliver(entry, claimed)  # type: ignore[arg-type]
            return None
        return entry, claimed  # type: ignore[return-value]

    # --- closing ------------------------------------------------------------------

    def close(self, wait: bool) -> None:
        """Stops the core and the completer; idempotent.

        With `wait`, first lets every submitted task complete (the scheduler
        must be running for that), telling the "idlewick" logger now and
        then what holds those that a pause holds; Ctrl-C (or any exception
        raised into the wait) ends the wait, closes as without `wait`, and is
        raised again. Whatever is still pending afterwards fails with
        ClosedUnfinished: its task never ran, or its result is dropped.

        Once closed by another thread, it returns when that close is done;
        without `wait` it first ends that close's wait for the tasks.
        """
        if self.begin_close(wait):
            self.finish_close()

    def begin_close(self, wait: bool) -> bool:
        """close()'s first step: takes no new work from now on. True for the
        first call, which must then call finish_close() (on any thread);
        a later call returns False once that close is done (cutting its wait
        for the tasks short unless `wait`)."""
        with self.lock:
            if self.closed:
                if not wait and self.draining:
                    self.draining = False
                    self.idle.notify_all()
                first = False
            else:
                self.closed = True
                # The completer itself (a done-callback closing the scheduler)
                # cannot wait for the batches it would have to complete.
                completer_alive = (self.thread is not None
                                   and self.thread is not threading.current_thread())
                self.draining = wait and completer_alive and self.core.is_running
                first = True
        if not first and threading.current_thread() not in (self.thread, self.closer):
            self.finished.wait()
        return first

    def finish_close(self) -> None:
        """The rest of close(), after begin_close() returned True."""
        self.closer = threading.current_thread()
        try:
            self._finish_close()
        finally:
            self.finished.set()

    def _finish_close(self) -> None:
        interrupted: BaseException | None = None
        if self.draining:
            try:
                self._drain()
            except BaseException as error:  # noqa: BLE001 - Ctrl-C: closed below, then raised
                interrupted = error
        # Workers finish the task in hand and store it; the completer hands
        # that out too before it sees the queue closed and drained.
        self.core.stop()
        self.core.close_completion_queue()
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join()
        with self.lock:
            leftovers = list(self.pending.items())
            self.pending.clear()
        _live.discard(self)
        loops: dict[asyncio.AbstractEventLoop,
                    list[tuple[asyncio.Future[Result], Claimed]]] = {}
        groups: dict[int, Group] = {}
        for task_id, entry in leftovers:
            if isinstance(entry, Group):
                groups[id(entry)] = entry
            elif isinstance(entry, TaskFuture):
                entry._cancel_with(_unfinished(task_id))
            elif isinstance(entry, Feed):
                entry.end(_unfinished(task_id))
            else:
                loops.setdefault(entry.get_loop(), []).append((entry, _unfinished(task_id)))
        for loop, failed in loops.items():
            try:
                loop.call_soon_threadsafe(_resolve_all_on_loop, failed)
            except RuntimeError:
                pass  # the loop is closed; nobody is left to await these
        for group in groups.values():
            group.on_done()
        if interrupted is not None:
            raise interrupted

    def _drain(self) -> None:
        """Waits until `pending` is empty, in slices of _DRAIN_LOOK_S; after
        each, tells the logger what holds the tasks, at most every
        _DRAIN_LOG_S. Takes the lock for each slice only."""
        told_at: float | None = None
        while True:
            with self.lock:
                if not (self.pending or self.backlog) or not self.draining:
                    return
                self.idle.wait(_DRAIN_LOOK_S)
                if not (self.pending or self.backlog) or not self.draining:
                    return
            now = time.monotonic()
            if told_at is not None and now - told_at < _DRAIN_LOG_S:
                continue
            message = self.held_message()
            if message is not None:
                log.warning("close() is waiting for %d unfinished tasks: %s. It waits for "
                            "them as long as they are held; resume(), close(wait=False) or "
                            "Ctrl-C ends the wait", len(self.pending), message)
                told_at = now

    # --- held work ----------------------------------------------------------------------

    def pause_reason(self, device: str) -> str | None:
        """The device's pause reason while it is paused, else None."""
        state = self.core.owner_state()[device]
        return (state["pause_reason"] or "paused") if state["paused"] else None

    def held(self) -> dict[str, tuple[int, str]]:
        """{device: (futures held there, why)} for every paused device (whose
        count may be 0); {} when no device is paused. Looks through the
        pending futures only when some device is paused."""
        states = self.core.owner_state()
        paused = {device: state["pause_reason"] or "paused"
                  for device, state in states.items() if state["paused"]}
        if not paused:
            return {}
        counts = dict.fromkeys(paused, 0)
        for entry in list(self.pending.values()):  # list(): one step under the GIL
            device = entry._held_on if type(entry) is TaskFuture else None
            if device in counts and not entry.done():  # type: ignore[union-attr]
                counts[device] += 1
        return {device: (counts[device], reason) for device, reason in paused.items()}

    def held_message(self) -> str | None:
        """What holds queued work now, in words ("cpu holds 20 futures and 20
        queued tasks (owner busy: 83 % processor use by other programs)");
        None when no paused device holds anything."""
        held = self.held()
        if not held:
            return None
        depths = {device: record["queue_depth"]
                  for device, record in self.core.get_telemetry().items()}
        parts = [f"{device} holds {futures} of them ({depths[device]} tasks queued there): "
                 f"{reason}"
                 for device, (futures, reason) in held.items()
                 if futures or depths[device]]
        return "; ".join(parts) if parts else None

    def reset_in_child(self) -> None:
        """After fork(): the child has neither the completer thread nor any
        other thread that might have held the lock. The core reads as
        stopped there; start() starts a new completer.

        A thread that was blocked in a future's result() is gone too, and
        so is the completer that may have taken a future's slot: their
        slots are given back. The parent's completer may also have taken
        results off the queue that it had not handed out yet: start()
        looks once for the result of every pending future.
        """
        self.lock = threading.Lock()
        self.idle = threading.Condition(self.lock)
        self.thread = None
        self.draining = False
        # A close that another thread of the parent was finishing has no one
        # to finish it here: a close in the child must not wait for it.
        self.closer = None
        self.finished = threading.Event()
        if self.closed:
            self.finished.set()
        orphans = []
        for task_id, entry in list(self.pending.items()):
            if type(entry) is TaskFuture:
                entry.__dict__.pop("_claimer", None)
                orphans.append(task_id)
        self.orphans = orphans

    def _adopt_orphans(self) -> None:
        """Claims and completes the results, stored already, of the futures
        pending at the fork (see reset_in_child); the others reach the new
        completer as usual. Call before that completer starts."""
        orphans, self.orphans = self.orphans, []
        core = self.core
        for task_id in orphans:
            entry = self.pending.get(task_id)
            if type(entry) is not TaskFuture or not core.wait_until_stored(task_id, 0):
                continue
            if entry.__dict__.setdefault("_claimer", _COMPLETER) is not _COMPLETER:
                continue  # a thread of the child waits for it and claims it
            claimed: Claimed | None = core.claim_result(task_id, Result)
            if claimed is not None:
                self.remove(task_id)
                deliver(entry, claimed)
            else:
                entry.__dict__.pop("_claimer", None)


def _unwrap(claimed: Claimed | None, task_id: int) -> Result:
    if claimed is None:
        raise claimed_elsewhere(task_id)
    if isinstance(claimed, BaseException):
        raise claimed
    return claimed


def _refuse_names(kind: object, device: object) -> None:
    """Raises the TypeError for a kind or device that is not a str."""
    checks.choice("kind", kind, KINDS)
    if device is not None:
        checks.choice("device", device, DEVICES)


def _refuse_text(text: object) -> None:
    raise TypeError(f"text must be str, not {type(text).__name__}"
                    + (" (decode bytes first)" if isinstance(text, (bytes, bytearray)) else ""))


# Every open completer, for fork().
_live: weakref.WeakSet[Completer] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for completer in list(_live):
        completer.reset_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
