"""Node telemetry: what the driver knows of each node, and how it stays fresh.

Contract: every node's figures are refreshed every `interval_s` (100 ms by
default) and with every batch reply, so routing reads figures at most about
two intervals old; `ask_now` asks every alive node at once and waits. A
refresh that finds the node gone marks it lost (`Dispatcher.node_lost`),
so even an idle node's loss is noticed within an interval of Ray noticing
it. `views` turns the driver's view into `NodeTelemetry` records.

Threads: the refresher thread is a timer, not a completion loop: each tick
it closes the sessions whose handles were collected (`Dispatcher.collect`)
and sends one telemetry call to every alive node with none outstanding.
Ray's callback thread runs `_done` with the reply. Both take the cluster
lock (`Dispatcher.cond`) only to read or store a node's figures.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import threading
import time
from typing import Any

import ray
import ray.exceptions

from idlewick._telemetry import DeviceTelemetry
from idlewick.ray._dispatch import NODE_LOST_ERRORS, Dispatcher
from idlewick.ray._routing import NodeView

__all__ = ["NodeTelemetry", "Refresher", "views"]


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


def views(dispatcher: Dispatcher) -> dict[str, NodeTelemetry]:
    """Every node's telemetry as the driver knows it now."""
    now = time.monotonic()
    with dispatcher.cond:
        records = []
        for n in dispatcher.nodes.values():
            report = n.report or {}
            devices = report.get("devices")
            records.append(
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
    return {record.node_id: record for record in records}


class Refresher:
    """The refresher thread and the telemetry calls (see the module docstring)."""

    def __init__(self, dispatcher: Dispatcher, interval_s: float) -> None:
        self._dispatcher = dispatcher
        self._interval = interval_s
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        self._thread = threading.Thread(
            target=self._loop, name="idlewick-ray-telemetry", daemon=True
        )
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()

    def ask_now(self, timeout_s: float) -> None:
        """Asks every alive node for its figures (one call each) and waits."""
        dispatcher = self._dispatcher
        with dispatcher.cond:
            alive = [n for n in dispatcher.nodes.values() if n.alive]
        for node, ref in [(n, n.actor.telemetry.remote()) for n in alive]:
            try:
                report = ray.get(ref, timeout=timeout_s)
            except NODE_LOST_ERRORS as error:
                dispatcher.node_lost(node, error, [])
                continue
            except ray.exceptions.GetTimeoutError:
                continue  # a node that does not answer keeps its old figures
            with dispatcher.cond:
                node.take_report(report)

    def _loop(self) -> None:
        dispatcher = self._dispatcher
        while not self._stop.wait(self._interval):
            dispatcher.collect()
            with dispatcher.cond:
                due = [n for n in dispatcher.nodes.values() if n.alive and not n.refreshing]
                for node in due:
                    node.refreshing = True
            for node in due:
                try:
                    ref = node.actor.telemetry.remote()
                except Exception as error:  # noqa: BLE001
                    self._done(node, error)
                    continue
                ref.future().add_done_callback(lambda f, node=node: self._done(node, f))

    def _done(
        self, node: NodeView, outcome: concurrent.futures.Future[Any] | BaseException
    ) -> None:
        dispatcher = self._dispatcher
        try:
            if isinstance(outcome, BaseException):
                raise outcome
            report = outcome.result()
        except NODE_LOST_ERRORS as error:
            with dispatcher.cond:
                node.refreshing = False
            dispatcher.node_lost(node, error, [])
            return
        except Exception:  # noqa: BLE001 - keep the old figures, try again next tick
            with dispatcher.cond:
                node.refreshing = False
            return
        with dispatcher.cond:
            node.refreshing = False
            node.take_report(report)
