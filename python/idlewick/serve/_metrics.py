"""The server's Prometheus metrics: the scheduler's own (idlewick.metrics)
plus what the HTTP side sees.

Per endpoint (label ``endpoint``, the route's path, "other" for unknown
paths) and status (label ``status``):

  idlewick_http_requests_total                counter    requests answered
  idlewick_http_request_duration_seconds      histogram  request to last byte
  idlewick_http_time_to_first_token_seconds   histogram  request to the first
                                                         generated text sent
  idlewick_http_tokens_per_second             histogram  a generation's rate
                                                         after its first token
  idlewick_http_generated_tokens_total        counter    completion tokens
  idlewick_http_requests_in_flight            gauge      requests being served

and, for the conversations the server keeps (see _conversations.py):
``idlewick_http_conversations_kept`` (gauge), ``..._reused_total`` (turns
sent to a kept session), ``..._opened_total`` and ``..._evicted_total``;
per device, the llama.cpp backends' ``idlewick_prompt_tokens_decoded_total``
and ``idlewick_prompt_tokens_reused_total`` (zero in the echo build).
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

from idlewick.metrics import SchedulerCollector

if TYPE_CHECKING:
    from idlewick._scheduler import Scheduler
    from idlewick.serve._conversations import Conversations

__all__ = ["ServerMetrics"]

_LATENCY_BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0,
                    2.5, 5.0, 10.0, 30.0, 60.0, 120.0)
_RATE_BUCKETS = (1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 5000.0)


class _ServerCollector(Collector):
    """Read at each scrape: the kept conversations and the backends' counts."""

    def __init__(self, scheduler: Scheduler, conversations: Conversations) -> None:
        self._scheduler = scheduler
        self._conversations = conversations

    def collect(self) -> Iterator[Metric]:
        kept = self._conversations
        yield GaugeMetricFamily("idlewick_http_conversations_kept",
                                "Chat sessions the server keeps on their devices.",
                                value=len(kept))
        yield CounterMetricFamily("idlewick_http_conversations_reused",
                                  "Chat requests sent to the session that served the "
                                  "conversation before.", value=kept.reused)
        yield CounterMetricFamily("idlewick_http_conversations_opened",
                                  "Chat sessions opened.", value=kept.opened)
        yield CounterMetricFamily("idlewick_http_conversations_evicted",
                                  "Chat sessions closed to stay within the limit.",
                                  value=kept.evicted)
        decoded = CounterMetricFamily("idlewick_prompt_tokens_decoded",
                                      "Prompt tokens the device's model ran.", labels=["device"])
        reused = CounterMetricFamily("idlewick_prompt_tokens_reused",
                                     "Prompt tokens the device found decoded already.",
                                     labels=["device"])
        if not self._scheduler.closed:
            for device, stats in self._scheduler.core.backend_stats().items():
                decoded.add_metric([device], stats["prompt_tokens_decoded"])
                reused.add_metric([device], stats["prompt_tokens_reused"])
        yield decoded
        yield reused


class ServerMetrics:
    """The metrics of one server, in a registry of their own."""

    def __init__(self, scheduler: Scheduler, conversations: Conversations) -> None:
        self.registry = CollectorRegistry(auto_describe=True)
        self.registry.register(SchedulerCollector(scheduler))
        self.registry.register(_ServerCollector(scheduler, conversations))
        self._requests = Counter("idlewick_http_requests", "HTTP requests answered.",
                                 ["endpoint", "status"], registry=self.registry)
        self._duration = Histogram("idlewick_http_request_duration_seconds",
                                   "Time from a request's arrival to its last byte.",
                                   ["endpoint"], buckets=_LATENCY_BUCKETS,
                                   registry=self.registry)
        self._first_token = Histogram("idlewick_http_time_to_first_token_seconds",
                                      "Time from a request's arrival to its first generated "
                                      "text.", ["endpoint"], buckets=_LATENCY_BUCKETS,
                                      registry=self.registry)
        self._rate = Histogram("idlewick_http_tokens_per_second",
                               "Completion tokens per second after the first token.",
                               ["endpoint"], buckets=_RATE_BUCKETS, registry=self.registry)
        self._tokens = Counter("idlewick_http_generated_tokens", "Completion tokens sent.",
                               ["endpoint"], registry=self.registry)
        self.in_flight = Gauge("idlewick_http_requests_in_flight", "Requests being served.",
                               registry=self.registry)

    def request(self, endpoint: str, status: int, duration_s: float) -> None:
        self._requests.labels(endpoint, str(status)).inc()
        self._duration.labels(endpoint).observe(duration_s)

    def generation(self, endpoint: str, first_token_s: float | None, tokens: int,
                   decode_s: float | None) -> None:
        if first_token_s is not None:
            self._first_token.labels(endpoint).observe(first_token_s)
        if tokens:
            self._tokens.labels(endpoint).inc(tokens)
            if decode_s is not None and decode_s > 0 and tokens > 1:
                self._rate.labels(endpoint).observe((tokens - 1) / decode_s)

    def render(self) -> bytes:
        return generate_latest(self.registry)
