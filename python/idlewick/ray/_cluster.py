"""ClusterScheduler: idlewick.Scheduler's surface over one NodeScheduler per node.

Threads and locks (all in the driver):
  * `ClusterScheduler._cond` guards every `_Node`'s buffer, counters and
    telemetry, each session's node and moves, and the closed and stopping
    flags. Routing and buffering happen under it in the submitting thread;
    futures are never resolved while it is held, so done-callbacks may
    submit again.
  * The dispatcher thread waits on `_cond` for a node with buffered tasks
    and room for another call, and makes the Ray calls outside the lock.
  * Ray's callback thread runs `_batch_done` and `_telemetry_done`: the
    futures of a batch are resolved there, as executors resolve theirs on
    their workers.
  * The refresher thread asks each node for telemetry every 100 ms (a timer,
    not a completion loop), which also notices a node that left.
"""

from __future__ import annotations

import asyncio
import collections
import collections.abc
import concurrent.futures
import dataclasses
import itertools
import threading
import time
from typing import Any, NamedTuple

import ray
import ray.exceptions
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from idlewick import DEVICES, KINDS, Result, SchedulerClosed
from idlewick._telemetry import DeviceTelemetry
from idlewick._future import Future
from idlewick.ray._node import FIELDS, NodeScheduler, Wire, failed, place

__all__ = ["NAMESPACE", "ClusterScheduler", "ClusterSession", "NodeMove", "NodeTelemetry"]

NAMESPACE = "idlewick"
"""Ray namespace of the node actors, so that any driver finds them by name."""

_NODE_LOST_ERRORS = (
    ray.exceptions.RayActorError,  # ActorDiedError, ActorUnavailableError
    ray.exceptions.NodeDiedError,
    ray.exceptions.ObjectLostError,
)


def _result(values: tuple[Any, ...]) -> Result:
    # As Result.from_dict, without building a dictionary to copy from.
    result = object.__new__(Result)
    result.__dict__.update(zip(FIELDS, values))
    return result


def _resolve(future: concurrent.futures.Future[Result], result: Result) -> None:
    """Sets the result unless the caller cancelled the future (then it is dropped)."""
    try:
        future.set_result(result)
    except concurrent.futures.InvalidStateError:
        pass


@dataclasses.dataclass(frozen=True)
class NodeTelemetry:
    """One node as the ClusterScheduler last saw it."""

    node_id: str
    address: str
    alive: bool
    lost_reason: str
    outstanding: int  # tasks this driver sent or buffered and has not seen back
    age_s: float  # how old the scheduler figures below are
    running: bool
    pending: int
    zero_copy_enqueues: int
    devices: dict[str, DeviceTelemetry] | None  # None before the first reply

    @property
    def completed(self) -> int:
        return sum(d.completed_count for d in (self.devices or {}).values())

    @property
    def failed(self) -> int:
        return sum(d.failed_count for d in (self.devices or {}).values())


class NodeMove(NamedTuple):
    """A session changing node: from where, to where, and why."""

    from_node: str
    to_node: str
    reason: str


class _Task(Future[Result]):
    """A submitted task's future, carrying what travels to its node and its session.

    The future the caller gets is the driver's only record of the task:
    one object per task, where a tuple beside it would be another the
    collector walks while the task is out.
    """

    def __init__(self, wire: Wire, session: ClusterSession | None) -> None:
        super().__init__()
        self._wire = wire
        self._session = session


class _Node:
    """The driver's view of one node; every field guarded by the cluster lock."""

    def __init__(self, node_id: str, address: str, actor: Any, created: bool) -> None:
        self.node_id = node_id
        self.address = address
        self.actor = actor
        self.created = created  # this driver created the actor, so it stops it
        self.alive = True
        self.lost_reason = ""
        self.buffer: list[_Task] = []
        self.inflight = 0  # batch calls sent and not returned
        self.outstanding = 0  # tasks buffered or in flight
        self.routed = 0  # tasks routing chose this node for (tie-breaker)
        self.report: dict[str, Any] | None = None
        self.report_at = 0.0
        self.refreshing = False
        self.queued = 0  # from report: tasks queued on its devices
        self.healthy = 1  # from report: registered, not degraded devices

    def take_report(self, report: dict[str, Any]) -> None:
        devices = report["devices"].values()
        self.report = report
        self.report_at = time.monotonic()
        self.queued = sum(d["queue_depth"] for d in devices)
        self.healthy = max(1, sum(1 for d in devices if d["registered"] and not d["degraded"]))

    def score(self) -> float:
        """Load per healthy device: lower is better (inlined in _pick)."""
        return (self.queued + self.outstanding) / self.healthy


class ClusterSession:
    """A chat session kept on one node (and, there, on one device).

    The first turn goes to the node routing picks; later turns go to the
    same node, where a node-local session keeps them on one device. When
    the node is lost, the session moves to the node routing picks and
    records a ``NodeMove`` in ``moves``. Thread-safe.
    """

    _keys = itertools.count(1)

    def __init__(self, scheduler: ClusterScheduler) -> None:
        self._scheduler = scheduler
        self.key = next(self._keys)
        self._node: str | None = None  # guarded by the cluster lock
        self._moves: list[NodeMove] = []  # guarded by the cluster lock

    @property
    def node(self) -> str | None:
        """The session's node id; None before the first turn."""
        with self._scheduler._cond:
            return self._node

    @property
    def moves(self) -> list[NodeMove]:
        """Every move so far, oldest first (a copy)."""
        with self._scheduler._cond:
            return list(self._moves)

    def submit(
        self, kind: str, text: str = "", array: Any = None
    ) -> concurrent.futures.Future[Result]:
        """As ClusterScheduler.submit, on the session's node."""
        return self._scheduler._submit(kind, text, array, None, self)

    async def run(self, kind: str, text: str = "", array: Any = None) -> Result:
        """As ClusterScheduler.run, on the session's node."""
        return await asyncio.wrap_future(self.submit(kind, text, array))


def _check(kind: str, device: str | None) -> None:
    if kind not in KINDS:
        raise ValueError(
            f"kind must be 'text_generation', 'embedding', or 'image_generation', got: '{kind}'"
        )
    if device is not None and device not in DEVICES:
        raise ValueError(f"device must be 'cpu', 'igpu', or 'dgpu', got: '{device}'")


def _ray_nodes() -> list[dict[str, Any]]:
    return ray.nodes()  # type: ignore[no-untyped-call,no-any-return]


def _chosen_nodes(resource: str | None) -> list[dict[str, Any]]:
    """Alive nodes with the resource, or, without one, alive nodes with CPUs."""
    alive = [n for n in _ray_nodes() if n["Alive"]]
    key = resource or "CPU"
    return [n for n in alive if n["Resources"].get(key, 0) > 0]


class ClusterScheduler:
    """idlewick.Scheduler's surface over one NodeScheduler per Ray node.

    ``with ClusterScheduler() as s:`` starts the node actors (connecting to
    Ray with ``ray.init(address)`` if this process is not connected yet);
    leaving the block waits for submitted tasks (on an exception, cancels
    those not yet sent), stops every node's scheduler and ends the actors it
    created.

    Nodes: every alive node that has ``resource`` (default: CPUs, so a head
    started with ``num_cpus=0`` only coordinates), or exactly ``node_ids``.
    The actors are named ``f"{name}-{node_id}"`` in the "idlewick"
    namespace: an existing one is used, not duplicated, and is left running
    on exit.
    """

    def __init__(
        self,
        address: str | None = None,
        *,
        node_ids: collections.abc.Iterable[str] | None = None,
        resource: str | None = None,
        name: str = "idlewick",
        max_batch: int = 1024,
        max_inflight: int = 2,
        telemetry_interval_s: float = 0.1,
        retry_in_flight: bool = False,
        actor_restarts: int = 0,
    ) -> None:
        self._address = address
        self._wanted = None if node_ids is None else list(node_ids)
        self._resource = resource
        self._name = name
        self._max_batch = max_batch
        self._max_inflight = max_inflight
        self._interval = telemetry_interval_s
        self._call_timeout_s = 30.0  # for the few calls the driver waits on
        self._retry_in_flight = retry_in_flight
        self._actor_restarts = actor_restarts
        self._cond = threading.Condition(threading.Lock())
        self._nodes: dict[str, _Node] = {}  # fixed after start(); fields under _cond
        self._closed = False  # guarded by _cond: no new submits
        self._stopping = False  # guarded by _cond: the dispatcher ends, nothing is sent
        self._started = False
        self._ids = itertools.count(1)
        self._dispatcher: threading.Thread | None = None
        self._refresher: threading.Thread | None = None
        self._stop_refresh = threading.Event()
        self._lost_event = threading.Event()  # set whenever a node is marked lost
        self.final_telemetry: dict[str, dict[str, Any]] = {}
        """Each created node's telemetry as its scheduler stopped (after close)."""
        self.batch_sizes: collections.deque[int] = collections.deque(maxlen=4096)
        """Tasks per Ray call, for the most recent calls (appended by the dispatcher)."""

    # --- life cycle -------------------------------------------------------------

    def start(self) -> ClusterScheduler:
        """Connects, starts or finds the node actors and waits until they answer."""
        if self._started:
            return self
        if not ray.is_initialized():
            ray.init(address=self._address)
        if self._wanted is None:
            chosen = _chosen_nodes(self._resource)
        else:
            wanted = set(self._wanted)
            chosen = [n for n in _ray_nodes() if n["NodeID"] in wanted and n["Alive"]]
        if not chosen:
            raise RuntimeError("no alive Ray node to run an idlewick scheduler on")
        for info in chosen:
            node_id = info["NodeID"]
            actor_name = f"{self._name}-{node_id}"
            actor: Any
            try:
                actor = ray.get_actor(actor_name, namespace=NAMESPACE)
                created = False
            except ValueError:
                actor = NodeScheduler.options(
                    name=actor_name,
                    namespace=NAMESPACE,
                    get_if_exists=True,
                    num_cpus=0,
                    max_restarts=self._actor_restarts,
                    max_task_retries=0,
                    scheduling_strategy=NodeAffinitySchedulingStrategy(node_id, soft=False),
                ).remote()
                created = True
            self._nodes[node_id] = _Node(node_id, info["NodeManagerAddress"], actor, created)
        reports = ray.get([n.actor.telemetry.remote() for n in self._nodes.values()], timeout=120)
        for node, report in zip(self._nodes.values(), reports):
            node.take_report(report)
        self._started = True
        self._dispatcher = threading.Thread(
            target=self._dispatch_loop, name="idlewick-ray-dispatch", daemon=True
        )
        self._dispatcher.start()
        self._refresher = threading.Thread(
            target=self._refresh_loop, name="idlewick-ray-telemetry", daemon=True
        )
        self._refresher.start()
        return self

    def close(self, wait: bool = True, timeout_s: float = 60.0) -> None:
        """Stops taking work, then every created node's scheduler; idempotent.

        With `wait`, submitted tasks complete first (at most `timeout_s`).
        Without, tasks not yet sent to a node are cancelled, and those a node
        already holds still run there and resolve their futures.
        """
        with self._cond:
            if self._closed:
                return
            self._closed = True
            if wait:
                deadline = time.monotonic() + timeout_s
                while any(n.outstanding for n in self._nodes.values()):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self._cond.wait(left)
            self._stopping = True
            leftovers = [task for n in self._nodes.values() for task in n.buffer]
            for n in self._nodes.values():
                n.outstanding -= len(n.buffer)
                n.buffer = []
            self._cond.notify_all()
        for task in leftovers:
            task.cancel()
        self._stop_refresh.set()
        for thread in (self._dispatcher, self._refresher):
            if thread is not None:
                thread.join()
        created = [n for n in self._nodes.values() if n.created and n.alive]
        closing = [(n, n.actor.close.remote()) for n in created]
        for node, ref in closing:
            try:
                self.final_telemetry[node.node_id] = ray.get(ref, timeout=timeout_s)
            except (*_NODE_LOST_ERRORS, ray.exceptions.GetTimeoutError):
                pass
        # A node's scheduler finishes what it holds before its close returns,
        # but the replies of those calls may still be on their way to Ray's
        # callback thread: their futures are resolved before the actors go.
        with self._cond:
            self._cond.wait_for(
                lambda: all(n.inflight == 0 for n in self._nodes.values()), timeout_s
            )
        for node in created:
            ray.kill(node.actor, no_restart=True)

    def __enter__(self) -> ClusterScheduler:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, *_: Any) -> None:
        self.close(wait=exc_type is None)

    @property
    def closed(self) -> bool:
        with self._cond:
            return self._closed

    # --- work -----------------------------------------------------------------------

    def submit(
        self,
        kind: str,
        text: str = "",
        array: Any = None,
        *,
        device: str | None = None,
        node: str | None = None,
    ) -> concurrent.futures.Future[Result]:
        """Routes one task to a node; the future resolves to its Result.

        `array` is a float32 numpy array (copied into the call) or the
        ObjectRef of one (fetched by the node, without a copy when it
        lives there: see ``put``). `device` pins within the node, as
        ``idlewick.Scheduler.submit`` does; `node` pins to a node id, and
        falls back to routing when that node is lost. Raises ValueError for
        an unknown kind, device or node, SchedulerClosed after close().
        """
        return self._submit(kind, text, array, device, None, node)

    def submit_batch(
        self, items: collections.abc.Iterable[tuple[Any, ...]]
    ) -> list[concurrent.futures.Future[Result]]:
        """Submits many tasks, each item (kind,), (kind, text) or (kind, text, array).

        The same as calling ``submit`` for each; the tasks travel in as few
        Ray calls as ``submit``'s batching makes.
        """
        futures = []
        for item in items:
            if not 1 <= len(item) <= 3:
                raise ValueError(f"a batch item is (kind, text, array) or shorter, got {item!r}")
            kind = item[0]
            text = item[1] if len(item) > 1 else ""
            array = item[2] if len(item) > 2 else None
            futures.append(self._submit(kind, text, array, None, None, None))
        return futures

    async def run(
        self,
        kind: str,
        text: str = "",
        array: Any = None,
        *,
        device: str | None = None,
        node: str | None = None,
    ) -> Result:
        """As submit, awaited without blocking the event loop."""
        return await asyncio.wrap_future(self._submit(kind, text, array, device, None, node))

    def put(self, array: Any, node: str) -> ray.ObjectRef[Any]:
        """Stores `array` in `node`'s object store (one copy, made now).

        Tasks on that node then read it without a copy: pass the returned
        ObjectRef as ``array`` with ``node=`` or in a session on that node.
        """
        if node not in self._nodes:
            raise ValueError(f"not a node of this scheduler: '{node}'")
        pinned = place.options(
            num_cpus=0, scheduling_strategy=NodeAffinitySchedulingStrategy(node, soft=False)
        )
        return pinned.remote(array)

    def session(self) -> ClusterSession:
        """A chat session kept on one node."""
        self._require_started()
        return ClusterSession(self)

    # --- what the scheduler sees -----------------------------------------------------

    def telemetry(self, fresh: bool = False) -> dict[str, NodeTelemetry]:
        """Every node's telemetry, with this driver's outstanding count.

        The cached figures are at most ~200 ms old; `fresh` asks every alive
        node now (one Ray call each) and waits for the answers.
        """
        if fresh:
            alive = [n for n in self._nodes.values() if n.alive]
            for node, ref in [(n, n.actor.telemetry.remote()) for n in alive]:
                try:
                    report = ray.get(ref, timeout=self._call_timeout_s)
                except _NODE_LOST_ERRORS as error:
                    self._node_lost(node, error, [])
                    continue
                except ray.exceptions.GetTimeoutError:
                    continue  # a node that does not answer keeps its old figures
                with self._cond:
                    node.take_report(report)
        now = time.monotonic()
        with self._cond:
            views = []
            for n in self._nodes.values():
                report = n.report or {}
                devices = report.get("devices")
                views.append(
                    NodeTelemetry(
                        node_id=n.node_id,
                        address=report.get("address", n.address),
                        alive=n.alive,
                        lost_reason=n.lost_reason,
                        outstanding=n.outstanding,
                        age_s=now - n.report_at,
                        running=bool(report.get("running", False)),
                        pending=int(report.get("pending", 0)),
                        zero_copy_enqueues=int(report.get("zero_copy_enqueues", 0)),
                        devices=None if devices is None else {
                            name: DeviceTelemetry(**d) for name, d in devices.items()
                        },
                    )
                )
        return {view.node_id: view for view in views}

    def select_node(self) -> str:
        """The node a new task would be routed to now (counts as routed once)."""
        with self._cond:
            return self._pick().node_id

    @property
    def node_ids(self) -> list[str]:
        """Every node this scheduler was started on, lost ones included."""
        return list(self._nodes)

    @property
    def lost_nodes(self) -> dict[str, str]:
        """Node id -> why it was marked lost."""
        with self._cond:
            return {n.node_id: n.lost_reason for n in self._nodes.values() if not n.alive}

    def wait_for_lost_node(self, timeout_s: float) -> bool:
        """Blocks until some node is marked lost (or was); False on time-out."""
        return self._lost_event.wait(timeout_s)

    def actor(self, node_id: str) -> Any:
        """The NodeScheduler actor handle of a node (test controls, kill drills)."""
        return self._nodes[node_id].actor

    # --- routing and dispatch ---------------------------------------------------------

    def _require_started(self) -> None:
        if not self._started:
            raise RuntimeError("start the ClusterScheduler first (a with block does)")

    def _pick(self) -> _Node:
        """The alive node with the lowest score; caller holds _cond."""
        best: _Node | None = None
        best_score = 0.0
        for node in self._nodes.values():
            if node.alive:
                score = (node.queued + node.outstanding) / node.healthy  # as _Node.score
                # Ties (idle nodes) go to the node routed to least so far.
                if best is None or score < best_score or (
                    score == best_score and node.routed < best.routed
                ):
                    best, best_score = node, score
        if best is None:
            raise RuntimeError("every node of the cluster was lost")
        best.routed += 1
        return best

    def _node_for(self, session: ClusterSession | None, pinned: str | None = None) -> _Node:
        """Routing, or the session's node (moving it first when lost); caller holds _cond."""
        if session is None:
            if pinned is not None:
                node = self._nodes[pinned]
                if node.alive:
                    return node
            return self._pick()
        current = None if session._node is None else self._nodes[session._node]
        if current is not None and current.alive:
            return current
        target = self._pick()
        if current is not None:
            session._moves.append(NodeMove(current.node_id, target.node_id, current.lost_reason))
        session._node = target.node_id
        return target

    def _submit(
        self,
        kind: str,
        text: str,
        array: Any,
        device: str | None,
        session: ClusterSession | None,
        node: str | None = None,
    ) -> concurrent.futures.Future[Result]:
        if kind not in KINDS or (device is not None and device not in DEVICES):
            _check(kind, device)
        if not self._started:
            self._require_started()
        if node is not None and node not in self._nodes:
            raise ValueError(f"not a node of this scheduler: '{node}'")
        task = _Task((next(self._ids), kind, text, array, device,
                      None if session is None else session.key), session)
        with self._cond:
            if self._closed:
                raise SchedulerClosed("the cluster scheduler is closed")
            self._buffer(self._node_for(session, node), task)
        return task

    def _buffer(self, node: _Node, task: _Task) -> None:
        """Caller holds _cond; wakes the dispatcher when the node can take a call now."""
        node.buffer.append(task)
        node.outstanding += 1
        if len(node.buffer) == 1 and node.inflight < self._max_inflight:
            self._cond.notify_all()

    def _dispatch_loop(self) -> None:
        while True:
            with self._cond:
                while True:
                    sends = []
                    for node in self._nodes.values():
                        if node.alive and node.buffer and node.inflight < self._max_inflight:
                            batch = node.buffer[: self._max_batch]
                            del node.buffer[: self._max_batch]
                            node.inflight += 1
                            sends.append((node, batch))
                    if sends or self._stopping:
                        break
                    self._cond.wait()
            if not sends:
                return
            for node, batch in sends:
                live = [task for task in batch if not task.cancelled()]
                if len(live) < len(batch):
                    self._settle(node, len(batch) - len(live), calls=0)
                if not live:
                    self._settle(node, 0, calls=1)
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

    def _settle(self, node: _Node, tasks: int, calls: int) -> None:
        with self._cond:
            node.outstanding -= tasks
            node.inflight -= calls
            self._cond.notify_all()

    def _batch_done(
        self,
        node: _Node,
        batch: list[_Task],
        outcome: concurrent.futures.Future[Any] | BaseException,
    ) -> None:
        """Ray's callback thread: resolves the batch's futures, or fails over."""
        try:
            if isinstance(outcome, BaseException):
                raise outcome
            replies, report = outcome.result()
        except _NODE_LOST_ERRORS as error:
            self._settle(node, len(batch), calls=1)
            self._node_lost(node, error, batch)
            return
        except Exception as error:  # noqa: BLE001 - the call itself failed
            message = f"the call to node {node.node_id} failed: {type(error).__name__}: {error}"
            replies, report = [failed(task._wire[0], message) for task in batch], None
        with self._cond:
            node.outstanding -= len(batch)
            node.inflight -= 1
            if report is not None:
                node.take_report(report)
            self._cond.notify_all()
        # _resolve(future, _result(values)), inlined: this loop runs for
        # every task that comes back.
        new = object.__new__
        for task, values in zip(batch, replies):
            result = new(Result)
            result.__dict__.update(zip(FIELDS, values))
            try:
                task.set_result(result)
            except concurrent.futures.InvalidStateError:
                pass  # cancelled by the caller: the result is dropped

    def _node_lost(self, node: _Node, error: BaseException, in_flight: list[_Task]) -> None:
        """Marks `node` lost; buffered tasks go elsewhere, in-flight ones fail (or go too)."""
        reason = f"node {node.node_id} lost: {type(error).__name__}"
        with self._cond:
            if node.alive:
                node.alive = False
                node.lost_reason = reason
            unsent, node.buffer = node.buffer, []
            node.outstanding -= len(unsent)
            self._lost_event.set()
            self._cond.notify_all()
        rerouted = unsent + (in_flight if self._retry_in_flight else [])
        failing = [] if self._retry_in_flight else in_flight
        detail = str(error).strip().splitlines()[0] if str(error).strip() else ""
        message = (
            f"{reason} while the task was in flight there; it ran at most once"
            f" and its result is unknown ({detail[:200]})"
        )
        for task in failing:
            _resolve(task, _result(failed(task._wire[0], message)))
        for task in rerouted:
            try:
                with self._cond:
                    if self._stopping:
                        raise RuntimeError("the cluster scheduler closed")
                    self._buffer(self._node_for(task._session), task)
            except RuntimeError as no_node:
                _resolve(task, _result(failed(task._wire[0], f"{reason}; {no_node}")))

    # --- telemetry --------------------------------------------------------------------

    def _refresh_loop(self) -> None:
        while not self._stop_refresh.wait(self._interval):
            with self._cond:
                due = [n for n in self._nodes.values() if n.alive and not n.refreshing]
                for node in due:
                    node.refreshing = True
            for node in due:
                try:
                    ref = node.actor.telemetry.remote()
                except Exception as error:  # noqa: BLE001
                    self._telemetry_done(node, error)
                    continue
                ref.future().add_done_callback(lambda f, node=node: self._telemetry_done(node, f))

    def _telemetry_done(
        self, node: _Node, outcome: concurrent.futures.Future[Any] | BaseException
    ) -> None:
        try:
            if isinstance(outcome, BaseException):
                raise outcome
            report = outcome.result()
        except _NODE_LOST_ERRORS as error:
            with self._cond:
                node.refreshing = False
            self._node_lost(node, error, [])
            return
        except Exception:  # noqa: BLE001 - keep the old figures, try again next tick
            with self._cond:
                node.refreshing = False
            return
        with self._cond:
            node.refreshing = False
            node.take_report(report)
