"""Routing: the driver's view of each node, and which node a task goes to.

Contract: a task goes to the alive node with the lowest load per healthy
device: the tasks queued on its devices (from its last report) plus the
tasks this driver has buffered or in flight there. Ties (idle nodes) go to
the node routed to least so far, so idle nodes take turns. A task pinned to
a node goes there while that node is alive, and is routed otherwise. A
session keeps to its node until that node is lost, then moves to the node
routing picks and records a `NodeMove`. With no alive node left, routing
raises RuntimeError.

Threads: none of its own. Every `NodeView` field, and every function here,
is used under the cluster lock (`Dispatcher.cond`) by the thread holding it.
"""

from __future__ import annotations

import collections.abc
import time
from typing import TYPE_CHECKING, Any

from idlewick.ray._session import NodeMove, SessionState

if TYPE_CHECKING:
    from idlewick.ray._dispatch import Task
    from idlewick.ray._wire import SessionKey

__all__ = ["NodeView", "node_for", "pick"]


class NodeView:
    """The driver's view of one node; every field guarded by the cluster lock."""

    def __init__(self, node_id: str, address: str, actor: Any, created: bool) -> None:
        self.node_id = node_id
        self.address = address
        self.actor = actor
        self.created = created  # this driver created the actor, so it stops it
        self.alive = True
        self.lost_reason = ""
        # Dispatch (idlewick.ray._dispatch):
        self.buffer: list[Task] = []  # tasks routed here, not sent yet
        self.inflight = 0  # batch calls sent and not returned
        self.outstanding = 0  # tasks buffered or in flight
        self.drops: list[SessionKey] = []  # closed sessions to drop here
        # Routing:
        self.routed = 0  # tasks routing chose this node for (tie-breaker)
        self.queued = 0  # from the report: tasks queued on its devices
        self.healthy = 1  # from the report: registered, not degraded devices
        # Telemetry (idlewick.ray._telemetry):
        self.report: dict[str, Any] | None = None
        self.report_at = 0.0
        self.refreshing = False

    def take_report(self, report: dict[str, Any]) -> None:
        devices = report["devices"].values()
        self.report = report
        self.report_at = time.monotonic()
        self.queued = sum(d["queue_depth"] for d in devices)
        self.healthy = max(1, sum(1 for d in devices if d["registered"] and not d["degraded"]))

    def score(self) -> float:
        """Load per healthy device: lower is better (inlined in pick)."""
        return (self.queued + self.outstanding) / self.healthy


def pick(nodes: collections.abc.Iterable[NodeView]) -> NodeView:
    """The alive node with the lowest score (counts as routed once)."""
    best: NodeView | None = None
    best_score = 0.0
    for node in nodes:
        if node.alive:
            score = (node.queued + node.outstanding) / node.healthy  # as NodeView.score
            # Ties (idle nodes) go to the node routed to least so far.
            if best is None or score < best_score or (
                score == best_score and node.routed < best.routed
            ):
                best, best_score = node, score
    if best is None:
        raise RuntimeError("every node of the cluster was lost")
    best.routed += 1
    return best


def node_for(
    nodes: dict[str, NodeView], session: SessionState | None, pinned: str | None = None
) -> NodeView:
    """The pinned node, routing, or the session's node (moving it first when lost)."""
    if session is None:
        if pinned is not None:
            node = nodes[pinned]
            if node.alive:
                return node
        return pick(nodes.values())
    current = None if session.node is None else nodes[session.node]
    if current is not None and current.alive:
        return current
    target = pick(nodes.values())
    if current is not None:
        session.moves.append(NodeMove(current.node_id, target.node_id, current.lost_reason))
    session.node = target.node_id
    return target
