"""Prometheus metrics for a scheduler (``pip install ".[metrics]"`` in the clone).

    server = idlewick.metrics.serve(scheduler, 9464)   # 127.0.0.1 by default
    ...
    server.stop()

Every scrape reads one telemetry snapshot and reports, per device (label
``device``):

  idlewick_tasks_completed_total   counter  tasks the device completed
  idlewick_tasks_failed_total      counter  tasks its backend failed
  idlewick_tasks_cancelled_total   counter  tasks cancelled before they finished
  idlewick_device_registered       gauge    1 when a backend is registered
  idlewick_device_degraded         gauge    1 while routing avoids the device
  idlewick_device_utilization_ratio gauge   live utilization, 0 to 1
  idlewick_queue_depth             gauge    tasks queued on the device
  idlewick_latency_seconds         gauge    the device's latency history (EWMA)
  idlewick_device_paused           gauge    1 while background work is paused there
  idlewick_device_pauses_total     counter  times the device went from running to paused

and, unlabelled, ``idlewick_pending_futures``: submitted tasks whose futures
have not resolved. The metrics live in a registry of their own, so several
schedulers can be served from one process on different ports.
"""

from __future__ import annotations

import threading
from collections.abc import Iterator
from typing import TYPE_CHECKING

try:
    from prometheus_client import start_http_server
    from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
    from prometheus_client.registry import Collector, CollectorRegistry
except ImportError as missing:  # the optional extra is not installed
    raise ImportError(
        'idlewick.metrics needs prometheus_client: pip install ".[metrics]" in the idlewick clone'
    ) from missing

if TYPE_CHECKING:
    from wsgiref.simple_server import WSGIServer

    from idlewick._scheduler import Scheduler

__all__ = ["MetricsServer", "SchedulerCollector", "serve"]


class SchedulerCollector(Collector):
    """Reads the scheduler's telemetry at each scrape."""

    def __init__(self, scheduler: Scheduler) -> None:
        self._scheduler = scheduler

    def collect(self) -> Iterator[Metric]:
        snapshot = self._scheduler.telemetry()
        completed = CounterMetricFamily("idlewick_tasks_completed",
                                        "Tasks the device completed.", labels=["device"])
        failed = CounterMetricFamily("idlewick_tasks_failed",
                                     "Tasks the device's backend failed.", labels=["device"])
        cancelled = CounterMetricFamily("idlewick_tasks_cancelled",
                                        "Tasks cancelled before they finished.",
                                        labels=["device"])
        registered = GaugeMetricFamily("idlewick_device_registered",
                                       "1 when the device has a backend.", labels=["device"])
        degraded = GaugeMetricFamily("idlewick_device_degraded",
                                     "1 while the device is degraded and routing avoids it.",
                                     labels=["device"])
        utilization = GaugeMetricFamily("idlewick_device_utilization_ratio",
                                        "Live utilization of the device, 0 to 1.",
                                        labels=["device"])
        queue = GaugeMetricFamily("idlewick_queue_depth", "Tasks queued on the device.",
                                  labels=["device"])
        latency = GaugeMetricFamily("idlewick_latency_seconds",
                                    "The device's latency history (moving average).",
                                    labels=["device"])
        paused = GaugeMetricFamily("idlewick_device_paused",
                                   "1 while background work is paused on the device.",
                                   labels=["device"])
        pauses = CounterMetricFamily("idlewick_device_pauses",
                                     "Times the device went from running to paused.",
                                     labels=["device"])
        for name, d in snapshot.items():
            completed.add_metric([name], d.completed_count)
            failed.add_metric([name], d.failed_count)
            cancelled.add_metric([name], d.cancelled_count)
            registered.add_metric([name], float(d.registered))
            degraded.add_metric([name], float(d.degraded))
            utilization.add_metric([name], d.utilization_pct / 100.0)
            queue.add_metric([name], d.queue_depth)
            latency.add_metric([name], d.historical_latency_ms / 1000.0)
            paused.add_metric([name], float(d.paused))
            pauses.add_metric([name], d.pauses)
        yield from (completed, failed, cancelled, registered, degraded, utilization, queue, latency,
                    paused, pauses)
        yield GaugeMetricFamily("idlewick_pending_futures",
                                "Submitted tasks whose futures have not resolved.",
                                value=self._scheduler.pending_count)


class MetricsServer:
    """A running metrics endpoint; stop() shuts it down and frees the port."""

    def __init__(self, server: WSGIServer, thread: threading.Thread) -> None:
        self._server = server
        self._thread = thread

    @property
    def address(self) -> tuple[str, int]:
        host, port = self._server.server_address[:2]
        return str(host), int(port)

    @property
    def url(self) -> str:
        host, port = self.address
        return f"http://{host}:{port}/metrics"

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


def serve(scheduler: Scheduler, port: int = 9464, addr: str = "127.0.0.1") -> MetricsServer:
    """Serves the scheduler's metrics over HTTP at http://addr:port/metrics.

    Port 0 picks a free port (see ``MetricsServer.address``). Listens on the
    loopback interface unless `addr` says otherwise.
    """
    registry = CollectorRegistry(auto_describe=True)
    registry.register(SchedulerCollector(scheduler))
    server, thread = start_http_server(port, addr=addr, registry=registry)
    return MetricsServer(server, thread)
