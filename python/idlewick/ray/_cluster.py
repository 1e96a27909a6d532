"""ClusterScheduler: idlewick.Scheduler's surface over one NodeScheduler per node.

Contract: the public class. It checks its arguments (ValueError, before any
Ray call), starts or finds the node actors, and hands each task to the
dispatcher (`idlewick.ray._dispatch`), which routes it (`_routing`) and
sends it in a batch; it closes in order: no new work, the work taken
finished (or cancelled), the threads joined, the created nodes' schedulers
stopped, the sessions still open dropped on the nodes it leaves running,
the created actors ended.

Threads: it starts two, the dispatcher thread (`_dispatch`) and the
telemetry refresher (`_telemetry`); Ray's callback thread resolves the
futures. Its own methods run on the caller's thread and take the cluster
lock (`Dispatcher.cond`) only for short reads and for routing and buffering
a task; `close` and `telemetry(fresh=True)` wait for Ray calls outside it.
"""

from __future__ import annotations

import asyncio
import collections.abc
import concurrent.futures
import itertools
import math
from typing import Any

import ray
import ray.exceptions
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from idlewick import DEVICES, KINDS, OwnerPolicy, Result
from idlewick.ray._dispatch import NODE_LOST_ERRORS, Dispatcher, Task
from idlewick.ray._node import NodeScheduler, place
from idlewick.ray._routing import NodeView, pick
from idlewick.ray._session import ClusterSession, SessionState
from idlewick.ray._telemetry import NodeTelemetry, Refresher, views

__all__ = ["NAMESPACE", "ClusterScheduler"]

NAMESPACE = "idlewick"
"""Ray namespace of the node actors, so that any driver finds them by name."""


def _check(kind: str, text: str, device: str | None) -> None:
    if not isinstance(kind, str):
        raise TypeError(f"kind must be a str, not {type(kind).__name__}")
    if kind not in KINDS:
        raise ValueError(
            f"kind must be 'text_generation', 'embedding', or 'image_generation', got: '{kind}'"
        )
    if device is not None and not isinstance(device, str):
        raise TypeError(f"device must be a str or None, not {type(device).__name__}")
    if device is not None and device not in DEVICES:
        raise ValueError(f"device must be 'cpu', 'igpu', or 'dgpu', got: '{device}'")
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, got {type(text).__name__}")


def _check_int(name: str, value: object, least: int, meaning: str = "") -> None:
    wrong = isinstance(value, bool) or not isinstance(value, int)
    if wrong or value < least:  # type: ignore[operator]
        error = TypeError if wrong else ValueError
        raise error(f"{name} must be an int of at least {least}{meaning}, got {value!r}")


def _check_text(name: str, value: object, optional: bool) -> None:
    if value is None and optional:
        return
    if not isinstance(value, str) or not value:
        none = " or None" if optional else ""
        error = ValueError if isinstance(value, str) else TypeError
        raise error(f"{name} must be a non-empty str{none}, got {value!r}")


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
    on exit (the sessions this driver opened there are dropped).

    ``max_batch`` (>= 1) caps the tasks of one Ray call, ``max_inflight``
    (>= 1) the calls outstanding per node; ``telemetry_interval_s`` (> 0) is
    the refresh period; ``actor_restarts`` (>= -1, -1 without limit) lets Ray
    restart a dead actor. A bad argument raises ValueError.

    ``owner_policy`` is the ``idlewick.OwnerPolicy`` of the schedulers this
    driver starts on the nodes (None: off); an actor found running keeps
    the policy it was started with. The nodes of one machine, and the
    driver, count as other programs to each other's policy.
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
        owner_policy: OwnerPolicy | None = OwnerPolicy(),  # frozen: one default is shared safely
    ) -> None:
        _check_text("address", address, optional=True)
        _check_text("resource", resource, optional=True)
        _check_text("name", name, optional=False)
        wanted: list[str] | None = None
        if node_ids is not None:
            if isinstance(node_ids, (str, bytes)):
                raise TypeError(f"node_ids must be a collection of node ids, got {node_ids!r}")
            wanted = list(node_ids)
            if not wanted or not all(isinstance(n, str) and n for n in wanted):
                raise ValueError(
                    f"node_ids must hold at least one node id, each a non-empty str, got {wanted!r}"
                )
        _check_int("max_batch", max_batch, 1)
        _check_int("max_inflight", max_inflight, 1)
        wrong = (isinstance(telemetry_interval_s, bool)
                 or not isinstance(telemetry_interval_s, (int, float)))
        if wrong or not math.isfinite(telemetry_interval_s) or telemetry_interval_s <= 0:
            raise (TypeError if wrong else ValueError)(
                f"telemetry_interval_s must be a finite number above 0, got "
                f"{telemetry_interval_s!r}")
        if not isinstance(retry_in_flight, bool):
            raise TypeError(f"retry_in_flight must be a bool, got {retry_in_flight!r}")
        _check_int("actor_restarts", actor_restarts, -1, " (-1: without limit)")
        if owner_policy is not None and not isinstance(owner_policy, OwnerPolicy):
            raise TypeError("owner_policy must be an idlewick.OwnerPolicy or None,"
                             f" got {owner_policy!r}")
        self._owner_policy = owner_policy
        self._address = address
        self._wanted = wanted
        self._resource = resource
        self._name = name
        self._call_timeout_s = 30.0  # for the few calls the driver waits on
        self._actor_restarts = actor_restarts
        self._dispatcher = Dispatcher(max_batch, max_inflight, retry_in_flight)
        self._refresher = Refresher(self._dispatcher, float(telemetry_interval_s))
        self._nodes = self._dispatcher.nodes  # fixed after start()
        self._started = False
        self._ids = itertools.count(1)
        self.final_telemetry: dict[str, dict[str, Any]] = {}
        """Each created node's telemetry as its scheduler stopped (after close)."""
        self.batch_sizes: collections.deque[int] = self._dispatcher.batch_sizes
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
                ).remote(self._owner_policy)
                created = True
            self._nodes[node_id] = NodeView(node_id, info["NodeManagerAddress"], actor, created)
        reports = ray.get([n.actor.telemetry.remote() for n in self._nodes.values()], timeout=120)
        for node, report in zip(self._nodes.values(), reports):
            node.take_report(report)
        self._started = True
        self._dispatcher.start()
        self._refresher.start()
        return self

    def close(self, wait: bool = True, timeout_s: float = 60.0) -> None:
        """Stops taking work, then every created node's scheduler; idempotent.

        With `wait`, submitted tasks complete first (at most `timeout_s`).
        Without, tasks not yet sent to a node are cancelled, and those a node
        already holds still run there and resolve their futures. Sessions
        still open are closed; on nodes whose actors this driver leaves
        running (another driver started them), their state is dropped.
        """
        dispatcher = self._dispatcher
        if not dispatcher.close(wait, timeout_s):
            return
        self._refresher.stop()
        created = [n for n in self._nodes.values() if n.created and n.alive]
        closing = [(n, n.actor.close.remote()) for n in created]
        for node, ref in closing:
            try:
                self.final_telemetry[node.node_id] = ray.get(ref, timeout=timeout_s)
            except (*NODE_LOST_ERRORS, ray.exceptions.GetTimeoutError):
                pass
        # A node's scheduler finishes what it holds before its close returns,
        # but the replies of those calls may still be on their way to Ray's
        # callback thread: their futures are resolved before the actors go,
        # and the sessions are dropped after their last turns are back.
        dispatcher.wait_for_replies(timeout_s)
        dispatcher.drop_open_sessions(timeout_s)
        for node in created:
            ray.kill(node.actor, no_restart=True)

    def __enter__(self) -> ClusterScheduler:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, *_: Any) -> None:
        self.close(wait=exc_type is None)

    @property
    def closed(self) -> bool:
        with self._dispatcher.cond:
            return self._dispatcher.closed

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
        an unknown kind, device or node, TypeError for a text that is not a
        str, SchedulerClosed after close().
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
        """A chat session kept on one node; ``close()`` it (or use ``with``) when done."""
        self._require_started()
        return ClusterSession(self, self._dispatcher)

    # --- what the scheduler sees -----------------------------------------------------

    def telemetry(self, fresh: bool = False) -> dict[str, NodeTelemetry]:
        """Every node's telemetry, with this driver's outstanding count.

        The cached figures are at most ~200 ms old; `fresh` asks every alive
        node now (one Ray call each) and waits for the answers.
        """
        if fresh:
            self._refresher.ask_now(self._call_timeout_s)
        return views(self._dispatcher)

    def select_node(self) -> str:
        """The node a new task would be routed to now (counts as routed once)."""
        with self._dispatcher.cond:
            return pick(self._nodes.values()).node_id

    @property
    def node_ids(self) -> list[str]:
        """Every node this scheduler was started on, lost ones included."""
        return list(self._nodes)

    @property
    def lost_nodes(self) -> dict[str, str]:
        """Node id -> why it was marked lost."""
        with self._dispatcher.cond:
            return {n.node_id: n.lost_reason for n in self._nodes.values() if not n.alive}

    def wait_for_lost_node(self, timeout_s: float) -> bool:
        """Blocks until some node is marked lost (or was); False on time-out."""
        return self._dispatcher.lost_event.wait(timeout_s)

    def actor(self, node_id: str) -> Any:
        """The NodeScheduler actor handle of a node (test controls, kill drills)."""
        return self._nodes[node_id].actor

    # --- submitting -------------------------------------------------------------------

    def _require_started(self) -> None:
        if not self._started:
            raise RuntimeError("start the ClusterScheduler first (a with block does)")

    def _submit(
        self,
        kind: str,
        text: str,
        array: Any,
        device: str | None,
        session: SessionState | None,
        node: str | None = None,
    ) -> concurrent.futures.Future[Result]:
        if kind not in KINDS or (device is not None and device not in DEVICES) or (
            not isinstance(text, str)
        ):
            _check(kind, text, device)
        if not self._started:
            self._require_started()
        if node is not None and node not in self._nodes:
            raise ValueError(f"not a node of this scheduler: '{node}'")
        task = Task((next(self._ids), kind, text, array, device,
                     None if session is None else session.key), session)
        self._dispatcher.submit(task, session, node)
        return task
