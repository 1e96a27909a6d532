"""The dispatcher: each node's buffer of tasks, sent as batches, and failover.

Contract: `submit` routes a task (`idlewick.ray._routing`) and buffers it
for its node; it never makes a Ray call. A node with fewer than
`max_inflight` calls outstanding gets its buffer (up to `max_batch` tasks)
as one `submit_batch` call at once, so an idle node gets a lone task
without waiting, and tasks gather into the next call while calls are in
flight. Every task's future is resolved exactly once: with its result,
with a failed Result naming the lost node when the node died while the task
was in flight (at most once; `retry_in_flight` routes it again instead), or
by cancellation at close. Tasks buffered for a lost node are routed again.
A closed session is dropped on its node once every turn it sent has come
back (`close_session`), so no turn of it can reach the node afterwards.

Threads and locks (all in the driver):
  * `Dispatcher.cond`, the cluster lock, guards every `NodeView`'s fields,
    every `SessionState`, the registry of open sessions and the `closed`
    and `stopping` flags. Routing and buffering happen under it in the
    submitting thread; futures are never resolved while it is held, so
    done-callbacks may submit again.
  * The dispatcher thread waits on `cond` for a node with buffered tasks
    and room for another call (or sessions to drop), and makes the Ray
    calls outside the lock.
  * Ray's callback thread runs `_batch_done`: the futures of a batch are
    resolved there, as executors resolve theirs on their workers.
  * `collected` (sessions whose handles were garbage collected) takes
    appends from any thread without a lock; `collect` drains it.
"""

from __future__ import annotations

import collections
import concurrent.futures
import threading
import time
from typing import Any

import ray
import ray.exceptions

from idlewick import Result, SchedulerClosed
from idlewick._future import Future
from idlewick.ray._routing import NodeView, node_for
from idlewick.ray._session import SessionState
from idlewick.ray._wire import FIELDS, SessionKey, Wire, failed, to_result

__all__ = ["NODE_LOST_ERRORS", "Dispatcher", "Task"]

NODE_LOST_ERRORS = (
    ray.exceptions.RayActorError,  # ActorDiedError, ActorUnavailableError
    ray.exceptions.NodeDiedError,
    ray.exceptions.ObjectLostError,
)
"""What a call to a node raises when the node (or its actor) is gone."""


def _resolve(future: concurrent.futures.Future[Result], result: Result) -> None:
    """Sets the result unless the caller cancelled the future (then it is dropped)."""
    try:
        future.set_result(result)
    except concurrent.futures.InvalidStateError:
        pass


def _ignore(_: concurrent.futures.Future[Any]) -> None:
    """The outcome of a call nobody waits for (a lost node drops its sessions anyway)."""


class Task(Future[Result]):
    """A submitted task's future, carrying what travels to its node and its session.

    The future the caller gets is the driver's only record of the task:
    one object per task, where a tuple beside it would be another the
    collector walks while the task is out.
    """

    def __init__(self, wire: Wire, session: SessionState | None) -> None:
        super().__init__()
        self._wire = wire
        self._session = session


class Dispatcher:
    """The nodes' buffers, the dispatcher thread and the failover (see the module)."""

    def __init__(self, max_batch: int, max_inflight: int, retry_in_flight: bool) -> None:
        self.cond = threading.Condition(threading.Lock())
        self.nodes: dict[str, NodeView] = {}  # filled before start(); fields under cond
        self.closed = False  # guarded by cond: no new submits
        self.stopping = False  # guarded by cond: the dispatcher ends, nothing is sent
        self.sessions: dict[SessionKey, SessionState] = {}  # open sessions; under cond
        self.collected: collections.deque[SessionState] = collections.deque()
        self.lost_event = threading.Event()  # set whenever a node is marked lost
        self.batch_sizes: collections.deque[int] = collections.deque(maxlen=4096)
        self._max_batch = max_batch
        self._max_inflight = max_inflight
        self._retry_in_flight = retry_in_flight
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        self._thread = threading.Thread(
            target=self._loop, name="idlewick-ray-dispatch", daemon=True
        )
        self._thread.start()

    # --- taking work ------------------------------------------------------------------

    def submit(self, task: Task, session: SessionState | None, pinned: str | None) -> None:
        """Routes and buffers `task`; raises SchedulerClosed, or RuntimeError for
        a closed session or when every node was lost."""
        with self.cond:
            if self.closed:
                raise SchedulerClosed("the cluster scheduler is closed")
            if session is None:
                self._buffer(node_for(self.nodes, None, pinned), task)
                return
            if session.closed:
                raise RuntimeError("the session is closed")
            self._buffer(node_for(self.nodes, session), task)
            session.turns += 1

    def _buffer(self, node: NodeView, task: Task) -> None:
        """Caller holds cond; wakes the dispatcher when the node can take a call now."""
        node.buffer.append(task)
        node.outstanding += 1
        if len(node.buffer) == 1 and node.inflight < self._max_inflight:
            self.cond.notify_all()

    # --- sessions ---------------------------------------------------------------------

    def open_session(self, state: SessionState) -> None:
        with self.cond:
            if self.closed:
                state.closed = True  # its turns will be refused: nothing to free
            else:
                self.sessions[state.key] = state

    def close_session(self, state: SessionState) -> None:
        """Ends a session: dropped on its node now, or when its last turn is back."""
        with self.cond:
            if state.closed:
                return
            state.closed = True
            self.sessions.pop(state.key, None)
            if state.turns == 0:
                self._drop(state)

    def collect(self) -> None:
        """Closes the sessions whose handles were garbage collected."""
        while True:
            try:
                state = self.collected.popleft()
            except IndexError:
                return
            self.close_session(state)

    def _drop(self, state: SessionState) -> None:
        """Caller holds cond: has the dispatcher tell the session's node to drop it."""
        if state.node is None:
            return  # never ran a turn: no node holds it
        node = self.nodes[state.node]
        if node.alive:
            node.drops.append(state.key)
            self.cond.notify_all()

    def _turns_back(self, tasks: list[Task]) -> None:
        """Caller holds cond: these tasks' node answered for them (or never will)."""
        for task in tasks:
            state = task._session
            if state is not None:
                state.turns -= 1
                if state.closed and state.turns == 0:
                    self._drop(state)

    # --- the dispatcher thread --------------------------------------------------------

    def _loop(self) -> None:
        max_batch, max_inflight = self._max_batch, self._max_inflight
        while True:
            with self.cond:
                while True:
                    sends = []
                    drops = []
                    for node in self.nodes.values():
                        if not node.alive:
                            continue
                        if node.drops:
                            drops.append((node, node.drops))
                            node.drops = []
                        if node.buffer and node.inflight < max_inflight:
                            batch = node.buffer[:max_batch]
                            del node.buffer[:max_batch]
                            node.inflight += 1
                            sends.append((node, batch))
                    if sends or drops or self.stopping:
                        break
                    self.cond.wait()
            if not sends and not drops:
                return
            for node, keys in drops:
                self._send_drops(node, keys)
            for node, batch in sends:
                live = [task for task in batch if not task.cancelled()]
                if len(live) < len(batch):
                    kept = set(map(id, live))
                    dropped = [task for task in batch if id(task) not in kept]
                    self._settle(node, len(dropped), 0, dropped)
                if not live:
                    self._settle(node, 0, 1)
                    continue
                self.batch_sizes.append(len(live))
                try:
                    # A tuple, not a list: Ray pickles an argument that is not a
                    # plain list in one piece, where it would call back into
                    # Python for every tuple of a list.
                    ref = node.actor.submit_batch.remote(tuple([task._wire for task in live]))
                except Exception as error:  # the handle refuses: the actor is gone
                    self._batch_done(node, live, error)
                    continue
                ref.future().add_done_callback(
                    lambda f, node=node, live=live: self._batch_done(node, live, f)
                )

    def _send_drops(self, node: NodeView, keys: list[SessionKey]) -> None:
        try:
            ref = node.actor.drop_sessions.remote(tuple(keys))
        except Exception:  # noqa: BLE001 - the actor is gone, and its sessions with it
            return
        ref.future().add_done_callback(_ignore)

    def _settle(
        self, node: NodeView, tasks: int, calls: int, back: list[Task] | None = None
    ) -> None:
        """`tasks` fewer outstanding and `calls` fewer in flight; `back` answered for."""
        with self.cond:
            node.outstanding -= tasks
            node.inflight -= calls
            if back:
                self._turns_back(back)
            self.cond.notify_all()

    def _batch_done(
        self,
        node: NodeView,
        batch: list[Task],
        outcome: concurrent.futures.Future[Any] | BaseException,
    ) -> None:
        """Ray's callback thread: resolves the batch's futures, or fails over."""
        try:
            if isinstance(outcome, BaseException):
                raise outcome
            replies, report = outcome.result()
        except NODE_LOST_ERRORS as error:
            self._settle(node, len(batch), 1)
            self.node_lost(node, error, batch)
            return
        except Exception as error:  # noqa: BLE001 - the call itself failed
            message = f"the call to node {node.node_id} failed: {type(error).__name__}: {error}"
            replies, report = [failed(task._wire[0], message) for task in batch], None
        with self.cond:
            node.outstanding -= len(batch)
            node.inflight -= 1
            if report is not None:
                node.take_report(report)
            self._turns_back(batch)
            self.cond.notify_all()
        # _resolve(future, to_result(values)), inlined: this loop runs for
        # every task that comes back.
        new = object.__new__
        for task, values in zip(batch, replies):
            result = new(Result)
            result.__dict__.update(zip(FIELDS, values))
            try:
                task.set_result(result)
            except concurrent.futures.InvalidStateError:
                pass  # cancelled by the caller: the result is dropped

    # --- failover ---------------------------------------------------------------------

    def node_lost(self, node: NodeView, error: BaseException, in_flight: list[Task]) -> None:
        """Marks `node` lost; buffered tasks go elsewhere, in-flight ones fail (or go too)."""
        reason = f"node {node.node_id} lost: {type(error).__name__}"
        failing = [] if self._retry_in_flight else in_flight
        with self.cond:
            if node.alive:
                node.alive = False
                node.lost_reason = reason
            unsent, node.buffer = node.buffer, []
            node.outstanding -= len(unsent)
            node.drops = []  # its sessions went with it
            self._turns_back(failing)
            self.lost_event.set()
            self.cond.notify_all()
        rerouted = unsent + (in_flight if self._retry_in_flight else [])
        detail = str(error).strip().splitlines()[0] if str(error).strip() else ""
        message = (
            f"{reason} while the task was in flight there; it ran at most once"
            f" and its result is unknown ({detail[:200]})"
        )
        for task in failing:
            _resolve(task, to_result(failed(task._wire[0], message)))
        for task in rerouted:
            try:
                with self.cond:
                    if self.stopping:
                        raise RuntimeError("the cluster scheduler closed")
                    self._buffer(node_for(self.nodes, task._session), task)
            except RuntimeError as no_node:
                with self.cond:
                    self._turns_back([task])
                _resolve(task, to_result(failed(task._wire[0], f"{reason}; {no_node}")))

    # --- closing ----------------------------------------------------------------------

    def close(self, wait: bool, timeout_s: float) -> bool:
        """Stops taking work and ends the dispatcher thread; False if already closed.

        With `wait`, buffered and in-flight tasks complete first (at most
        `timeout_s`); tasks still buffered after that are cancelled.
        """
        with self.cond:
            if self.closed:
                return False
            self.closed = True
            if wait:
                deadline = time.monotonic() + timeout_s
                while any(n.outstanding for n in self.nodes.values()):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self.cond.wait(left)
            self.stopping = True
            leftovers = [task for n in self.nodes.values() for task in n.buffer]
            for n in self.nodes.values():
                n.outstanding -= len(n.buffer)
                n.buffer = []
            self._turns_back(leftovers)
            self.cond.notify_all()
        for task in leftovers:
            task.cancel()
        if self._thread is not None:
            self._thread.join()
        return True

    def wait_for_replies(self, timeout_s: float) -> None:
        """Until every batch call sent has come back (or `timeout_s`)."""
        with self.cond:
            self.cond.wait_for(
                lambda: all(n.inflight == 0 for n in self.nodes.values()), timeout_s
            )

    def drop_open_sessions(self, timeout_s: float) -> None:
        """After close: every session still open, and every drop not sent yet, is
        dropped on its node, unless this driver stops that node's actor anyway."""
        self.collect()
        with self.cond:
            for state in self.sessions.values():
                state.closed = True
                self._drop(state)
            self.sessions.clear()
            pending = [(n, n.drops) for n in self.nodes.values() if n.drops]
            for n in self.nodes.values():
                n.drops = []
        calls = []
        for node, keys in pending:
            if node.alive and not node.created:
                try:
                    calls.append(node.actor.drop_sessions.remote(tuple(keys)))
                except Exception:  # noqa: BLE001 - the actor is gone, and its sessions with it
                    pass
        for ref in calls:
            try:
                ray.get(ref, timeout=timeout_s)
            except (*NODE_LOST_ERRORS, ray.exceptions.GetTimeoutError):
                pass
