"""idlewick on a Ray cluster: one scheduler per node, the same API as one machine.

``ClusterScheduler`` starts (or finds by name) one ``NodeScheduler`` actor on
every chosen node, pinned there, each holding one ``idlewick.Scheduler``. It
offers what ``idlewick.Scheduler`` offers (``with``, ``submit`` returning a
``concurrent.futures.Future[Result]``, ``await run``, ``session()``,
telemetry, now per node) plus ``submit_batch``::

    import idlewick.ray

    with idlewick.ray.ClusterScheduler() as s:      # ray.init() first, or address=
        r = s.submit("text_generation", "hi").result()
        chat = s.session()                          # stays on one node, visible moves
        s.telemetry()                               # {node_id: NodeTelemetry}

Routing: each task goes to the alive node with the lowest load score,
computed from that node's telemetry (cached, refreshed every 100 ms and with
every reply, so at most ~200 ms old) plus the tasks this driver has sent it
and not yet seen come back.

Batching: ``submit`` does not make one Ray call per task. Tasks for a node
are buffered; a dispatcher thread sends the buffer as one call as soon as the
node has fewer than ``max_inflight`` calls outstanding. An idle node gets a
task at once (a batch of one); while calls are in flight, submits gather
into the next call, up to ``max_batch`` tasks.

Failures: a node whose actor dies (or whose node leaves) is marked lost.
Tasks still buffered for it are routed to the other nodes; tasks in flight
on it come back as failed ``Result``s whose ``error_message`` says that the
node was lost: each task runs at most once. ``retry_in_flight=True`` routes
those again instead, and ``actor_restarts`` lets Ray restart a dead actor on
its node; both may run a task twice.

Threads and locks (driver side):
  * ``ClusterScheduler._cond`` guards every ``_Node``'s buffer, counters and
    telemetry, and the closed flag. Routing and buffering happen under it in
    the submitting thread; futures are never resolved while it is held, so
    done-callbacks may submit again.
  * The dispatcher thread waits on ``_cond`` for a node with buffered tasks
    and room for another call, and makes the Ray calls outside the lock.
  * Ray's callback thread runs ``_batch_done`` and ``_telemetry_done``:
    futures of a batch are resolved there, as executors resolve theirs on
    their workers.
  * The refresher thread asks each node for telemetry every 100 ms (a timer,
    not a completion loop) and so also notices a node that left.
"""

from __future__ import annotations

import asyncio
import collections.abc
import concurrent.futures
import contextlib
import dataclasses
import itertools
import os
import secrets
import signal
import tempfile
import threading
import time
from typing import Any, NamedTuple

import ray
import ray.exceptions
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

import idlewick
from idlewick import DEVICES, KINDS, Result, SchedulerClosed
from idlewick._telemetry import DeviceTelemetry

__all__ = [
    "ClusterScheduler",
    "ClusterSession",
    "LocalCluster",
    "NodeMove",
    "NodeScheduler",
    "NodeTelemetry",
    "local_cluster",
]

NAMESPACE = "idlewick"
"""Ray namespace of the node actors, so that any driver finds them by name."""

_FIELDS: tuple[str, ...] = tuple(field.name for field in dataclasses.fields(Result))

# (cluster id, kind, text, array or ObjectRef or None, device or None,
#  session key or None): one task as it travels to a node.
_Wire = tuple[int, str, str, Any, "str | None", "int | None"]

_NODE_LOST_ERRORS = (
    ray.exceptions.RayActorError,  # ActorDiedError, ActorUnavailableError
    ray.exceptions.NodeDiedError,
    ray.exceptions.ObjectLostError,
)


def _failed(task_id: int, message: str) -> tuple[Any, ...]:
    return (task_id, "failed", "", None, message, 0.0, 0.0, 0, 0, 0)


def _result(values: tuple[Any, ...]) -> Result:
    return Result.from_dict(dict(zip(_FIELDS, values)))


def _resolve(future: concurrent.futures.Future[Result], result: Result) -> None:
    """Sets the result unless the caller cancelled the future (then it is dropped)."""
    try:
        future.set_result(result)
    except concurrent.futures.InvalidStateError:
        pass


# ---------------------------------------------------------------------------
# The actor: one idlewick.Scheduler on one node.
# ---------------------------------------------------------------------------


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
        self, items: list[_Wire]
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
        futures: list[concurrent.futures.Future[Result] | str] = []
        for i, (_, kind, text, array, device, session) in enumerate(items):
            try:
                futures.append(self._start_one(kind, text, arrays.get(i, array), device, session))
            except (ValueError, TypeError, SchedulerClosed) as error:
                futures.append(f"{type(error).__name__}: {error}")
        waiting = [f for f in futures if not isinstance(f, str)]
        if waiting:
            countdown = _Countdown(len(waiting), asyncio.get_running_loop())
            for future in waiting:
                future.add_done_callback(countdown.one_done)
            await countdown.done
        replies: list[tuple[Any, ...]] = []
        for item, outcome in zip(items, futures):
            if isinstance(outcome, str):
                replies.append(_failed(item[0], outcome))
            elif outcome.cancelled():
                replies.append(_failed(item[0], "the node's scheduler closed before the task ran"))
            else:
                # A Result's attributes are its fields in order; the id becomes ours.
                replies.append((item[0], *list(outcome.result().__dict__.values())[1:]))
        return replies, self.telemetry()

    def telemetry(self) -> dict[str, Any]:
        """This node's scheduler: per-device telemetry and a few counters."""
        devices = {
            name: dataclasses.asdict(record) for name, record in self._scheduler.telemetry().items()
        }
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
def _place(array: Any) -> Any:
    """Runs on the chosen node: its return value is stored there."""
    return array


"""The actor class: ``NodeScheduler.options(...).remote()`` on the node it serves."""


# ---------------------------------------------------------------------------
# The driver side.
# ---------------------------------------------------------------------------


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


_Item = tuple[_Wire, concurrent.futures.Future[Result], "ClusterSession | None"]


class _Node:
    """The driver's view of one node; every field guarded by the cluster lock."""

    def __init__(self, node_id: str, address: str, actor: Any, created: bool) -> None:
        self.node_id = node_id
        self.address = address
        self.actor = actor
        self.created = created  # this driver created the actor, so it stops it
        self.alive = True
        self.lost_reason = ""
        self.buffer: list[_Item] = []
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
    leaving the block waits for submitted tasks (cancels them on an
    exception), stops every node's scheduler and ends the actors it created.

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
        self.batch_sizes: list[int] = []
        """Each created node's telemetry as its scheduler stopped (after close)."""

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
        Futures still pending after that are cancelled.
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
            leftovers = [item for n in self._nodes.values() for item in n.buffer]
            for n in self._nodes.values():
                n.outstanding -= len(n.buffer)
                n.buffer = []
            self._cond.notify_all()
        for _, future, _ in leftovers:
            future.cancel()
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
        place = _place.options(
            num_cpus=0, scheduling_strategy=NodeAffinitySchedulingStrategy(node, soft=False)
        )
        return place.remote(array)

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
        future: concurrent.futures.Future[Result] = concurrent.futures.Future()
        wire: _Wire = (next(self._ids), kind, text, array, device,
                       None if session is None else session.key)
        with self._cond:
            if self._closed:
                raise SchedulerClosed("the cluster scheduler is closed")
            self._buffer(self._node_for(session, node), (wire, future, session))
        return future

    def _buffer(self, node: _Node, item: _Item) -> None:
        """Caller holds _cond; wakes the dispatcher when the node can take a call now."""
        node.buffer.append(item)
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
                live = [item for item in batch if not item[1].cancelled()]
                if len(live) < len(batch):
                    self._settle(node, len(batch) - len(live), calls=0)
                if not live:
                    self._settle(node, 0, calls=1)
                    continue
                self.batch_sizes.append(len(live))
                try:
                    ref = node.actor.submit_batch.remote([item[0] for item in live])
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
        batch: list[_Item],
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
            replies, report = [_failed(item[0][0], message) for item in batch], None
        with self._cond:
            node.outstanding -= len(batch)
            node.inflight -= 1
            if report is not None:
                node.take_report(report)
            self._cond.notify_all()
        for (_, future, _), values in zip(batch, replies):
            _resolve(future, _result(values))

    def _node_lost(self, node: _Node, error: BaseException, in_flight: list[_Item]) -> None:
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
        for wire, future, _ in failing:
            message = (
                f"{reason} while the task was in flight there; it ran at most once"
                f" and its result is unknown ({error})"
            )
            _resolve(future, _result(_failed(wire[0], message)))
        for item in rerouted:
            wire, future, session = item
            try:
                with self._cond:
                    if self._stopping:
                        raise RuntimeError("the cluster scheduler closed")
                    self._buffer(self._node_for(session), item)
            except RuntimeError as no_node:
                _resolve(future, _result(_failed(wire[0], f"{reason}; {no_node}")))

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


# ---------------------------------------------------------------------------
# A local cluster on loopback, for tests, examples and benchmarks.
# ---------------------------------------------------------------------------

FAST_HEALTH_CHECK = {
    "health_check_period_ms": 500,
    "health_check_failure_threshold": 2,
    "health_check_timeout_ms": 500,
    "health_check_initial_delay_ms": 0,
}
"""Ray settings that notice a lost node in about a second, not ~15 s."""


def _descendants(pids: collections.abc.Iterable[int]) -> set[int]:
    """The processes below `pids` (from /proc), so that workers are ended too."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry))
    found: set[int] = set()
    todo = list(pids)
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def _reload_ray_config() -> None:
    """Makes this process see the RAY_AUTH_* variables, which Ray read at import."""
    from ray._raylet import (  # type: ignore[attr-defined]
        AuthenticationTokenLoader,
        Config,
    )

    Config.initialize("")
    AuthenticationTokenLoader.instance().reset_cache()


def _naming(text: str) -> set[int]:
    """Processes whose command line contains `text`."""
    found: set[int] = set()
    needle = text.encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if needle in cmdline.read() and int(entry) != os.getpid():
                        found.add(int(entry))
            except OSError:
                continue
    return found


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class LocalCluster:
    """A head (no CPUs: it only coordinates) plus worker nodes on 127.0.0.1.

    Every Ray process binds and advertises 127.0.0.1; session files and the
    authentication token live under `temp_dir`. Built by ``local_cluster``.
    """

    def __init__(self, nodes: int, cpus_per_node: int, object_store_mb: int) -> None:
        from ray.cluster_utils import Cluster

        self.temp_dir = tempfile.mkdtemp(prefix="idlewick-ray-")
        ray_dir = os.path.join(self.temp_dir, "ray")
        os.makedirs(ray_dir)
        token = os.path.join(self.temp_dir, "auth_token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write(secrets.token_hex(32))
        self._saved_env = {key: os.environ.get(key) for key in _LOOPBACK_ENV}
        os.environ.update({
            "RAY_TMPDIR": self.temp_dir,
            "RAY_AUTH_MODE": "token",
            "RAY_AUTH_TOKEN_PATH": token,
            "RAY_USAGE_STATS_ENABLED": "0",
            # Ray turns "127.0.0.1" in an address into the address of the
            # machine's default route unless clustering is "unsupported";
            # the nodes listen on loopback only, so that address would not
            # even answer.
            "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0",
        })
        _reload_ray_config()
        from ray._private import ray_constants

        self._saved_cluster_flag = ray_constants.ENABLE_RAY_CLUSTER
        ray_constants.ENABLE_RAY_CLUSTER = False  # read per call; the env var is read at import
        self._node_args = {
            "node_ip_address": "127.0.0.1",
            "object_store_memory": object_store_mb * 1024 * 1024,
            "temp_dir": ray_dir,
            "include_dashboard": False,
            "dashboard_host": "127.0.0.1",
        }
        self._cpus = cpus_per_node
        self.pids: set[int] = set()
        self.cluster: Any = None
        self._nodes: dict[str, Any] = {}
        try:
            self.cluster = Cluster(
                initialize_head=True,
                shutdown_at_exit=False,
                head_node_args={
                    **self._node_args, "num_cpus": 0, "_system_config": FAST_HEALTH_CHECK
                },
            )
            self._record(self.cluster.head_node)
            for _ in range(nodes):
                self.add_node()
            self.cluster.wait_for_nodes()
            ray.init(address=self.cluster.address)
        except BaseException:
            self.shutdown()
            raise

    @property
    def address(self) -> str:
        return str(self.cluster.address)

    @property
    def node_ids(self) -> list[str]:
        """The worker nodes' ids, oldest first."""
        return list(self._nodes)

    def _record(self, node: Any) -> None:
        for infos in node.all_processes.values():
            for info in infos:
                self.pids.add(info.process.pid)

    def add_node(self, **resources: float) -> str:
        """Starts one more worker node (optionally with custom resources); returns its id."""
        node = self.cluster.add_node(
            num_cpus=self._cpus, resources=dict(resources), **self._node_args
        )
        self._record(node)
        self._nodes[node.node_id] = node
        return str(node.node_id)

    def remove_node(self, node_id: str) -> None:
        """Ends a worker node's processes, as a machine leaving would."""
        node = self._nodes.pop(node_id)
        self._collect()
        self.cluster.remove_node(node, allow_graceful=False)

    def _collect(self) -> None:
        # Every process of this cluster names the temporary folder on its
        # command line; its workers are children of its raylets.
        self.pids |= _naming(self.temp_dir)
        self.pids |= _descendants(self.pids)

    def shutdown(self) -> None:
        """Disconnects and ends every process this cluster started, by pid."""
        self._collect()
        try:
            ray.shutdown()
            if self.cluster is not None:
                self.cluster.shutdown()
        finally:
            self._collect()
            for pid in self.pids:
                if _alive(pid):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
            from ray._private import ray_constants

            ray_constants.ENABLE_RAY_CLUSTER = self._saved_cluster_flag
            for key, value in self._saved_env.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            _reload_ray_config()
            import shutil

            shutil.rmtree(self.temp_dir, ignore_errors=True)

    def leftover_pids(self) -> list[int]:
        """Processes this cluster started that are still alive (none after shutdown)."""
        return sorted(pid for pid in self.pids if _alive(pid))


_LOOPBACK_ENV = (
    "RAY_TMPDIR",
    "RAY_AUTH_MODE",
    "RAY_AUTH_TOKEN_PATH",
    "RAY_USAGE_STATS_ENABLED",
    "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER",
)


@contextlib.contextmanager
def local_cluster(
    nodes: int = 2, *, cpus_per_node: int = 1, object_store_mb: int = 80
) -> collections.abc.Iterator[LocalCluster]:
    """A loopback-only Ray cluster on this machine, connected, for the block.

    ``with local_cluster(2) as c: ...`` starts a head plus `nodes` worker
    nodes, connects this process, and on exit disconnects and ends every
    process it started. For trying things out, tests and benchmarks; a real
    cluster is started with ``ray start`` (see the scaling-out guide).
    """
    cluster = LocalCluster(nodes, cpus_per_node, object_store_mb)
    try:
        yield cluster
    finally:
        cluster.shutdown()
