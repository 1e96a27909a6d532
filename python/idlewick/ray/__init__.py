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

Sessions: each has a random 128-bit key, so the sessions of drivers sharing
the nodes stay apart; ``close()`` (or ``with s.session() as chat:``, or
letting the session be garbage collected) frees its state on its node once
its turns are back.

Where each part lives, with its threads and locks in its docstring:
``_cluster`` (ClusterScheduler), ``_dispatch`` (buffers, batches, the
dispatcher thread, failover), ``_routing`` (choosing a node), ``_session``
(ClusterSession), ``_telemetry`` (NodeTelemetry, the refresher thread),
``_wire`` (what travels to a node and back) and ``_node`` (the actor).

A loopback-only two-node cluster for trying this on one machine is in the
repository's ``examples/_local_cluster.py`` (not part of the package).
"""

from idlewick.ray._cluster import NAMESPACE, ClusterScheduler
from idlewick.ray._node import NodeScheduler
from idlewick.ray._session import ClusterSession, NodeMove
from idlewick.ray._telemetry import NodeTelemetry

__all__ = [
    "NAMESPACE",
    "ClusterScheduler",
    "ClusterSession",
    "NodeMove",
    "NodeScheduler",
    "NodeTelemetry",
]
