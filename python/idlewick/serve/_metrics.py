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

A client that reads these must learn nothing of what another tenant sent.
A turn goes back only to a session of its own tenant, so the reuse
counters move only with what a tenant repeats of its own conversation.
A device, though, shares the decoded start of a prompt between every
session it holds, whoever's: its prompt counts would rise when a client's
guess matched another tenant's prompt. They are left out
(`prompt_counts` False) on a server with several API keys, where /metrics
is read by holders of different keys.
"""

from __future__ import annotations

import bisect
from collections.abc import Iterator
from typing import TYPE_CHECKING

from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import (
    CounterMetricFamily,
    GaugeMetricFamily,
    HistogramMetricFamily,
    Metric,
)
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

    def __init__(self, scheduler: Scheduler, conversations: Conversations,
                 metrics: ServerMetrics, prompt_counts: bool) -> None:
        self._scheduler = scheduler
        self._conversations = conversations
        self._metrics = metrics
        self._prompt_counts = prompt_counts

    def collect(self) -> Iterator[Metric]:
        yield from self._metrics.collect()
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
        if not self._prompt_counts:
            return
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


class _Histogram:
    """A histogram kept by the event-loop thread alone: no lock per
    observation (prometheus_client's takes two), read at each scrape."""

    __slots__ = ("buckets", "counts", "sum")

    def __init__(self, buckets: tuple[float, ...]) -> None:
        self.buckets = buckets
        self.counts = [0] * (len(buckets) + 1)  # the last one: above every bound
        self.sum = 0.0

    def observe(self, value: float) -> None:
        self.counts[bisect.bisect_left(self.buckets, value)] += 1
        self.sum += value

    def cumulative(self) -> list[tuple[str, float]]:
        out = []
        total = 0
        for bound, count in zip(self.buckets, self.counts, strict=False):
            total += count
            out.append((repr(float(bound)), float(total)))
        out.append(("+Inf", float(total + self.counts[-1])))
        return out


class ServerMetrics:
    """The metrics of one server, in a registry of their own.

    Updated by the event-loop thread alone (plain counters, no locks),
    read at each scrape. `prompt_counts`: whether the devices' prompt
    counts are shown (see above).
    """

    def __init__(self, scheduler: Scheduler, conversations: Conversations,
                 prompt_counts: bool = True) -> None:
        self.in_flight = 0  # requests being served
        # (endpoint, status) -> requests; endpoint -> histograms and tokens.
        self.requests: dict[tuple[str, int], int] = {}
        self.durations: dict[str, _Histogram] = {}
        self.first_tokens: dict[str, _Histogram] = {}
        self.rates: dict[str, _Histogram] = {}
        self.tokens: dict[str, int] = {}
        self.registry = CollectorRegistry(auto_describe=True)
        self.registry.register(SchedulerCollector(scheduler))
        self.registry.register(_ServerCollector(scheduler, conversations, self, prompt_counts))

    def request(self, endpoint: str, status: int, duration_s: float) -> None:
        key = (endpoint, status)
        self.requests[key] = self.requests.get(key, 0) + 1
        histogram = self.durations.get(endpoint)
        if histogram is None:
            histogram = self.durations[endpoint] = _Histogram(_LATENCY_BUCKETS)
        histogram.observe(duration_s)

    def generation(self, endpoint: str, first_token_s: float | None, tokens: int,
                   decode_s: float | None) -> None:
        if first_token_s is not None:
            histogram = self.first_tokens.get(endpoint)
            if histogram is None:
                histogram = self.first_tokens[endpoint] = _Histogram(_LATENCY_BUCKETS)
            histogram.observe(first_token_s)
        if tokens:
            self.tokens[endpoint] = self.tokens.get(endpoint, 0) + tokens
            if decode_s is not None and decode_s > 0 and tokens > 1:
                histogram = self.rates.get(endpoint)
                if histogram is None:
                    histogram = self.rates[endpoint] = _Histogram(_RATE_BUCKETS)
                histogram.observe((tokens - 1) / decode_s)

    def collect(self) -> Iterator[Metric]:
        requests = CounterMetricFamily("idlewick_http_requests", "HTTP requests answered.",
                                       labels=["endpoint", "status"])
        for (endpoint, status), count in sorted(self.requests.items()):
            requests.add_metric([endpoint, str(status)], count)
        yield requests
        for name, text, histograms in (
                ("idlewick_http_request_duration_seconds",
                 "Time from a request's arrival to its last byte.", self.durations),
                ("idlewick_http_time_to_first_token_seconds",
                 "Time from a request's arrival to its first generated text.",
                 self.first_tokens),
                ("idlewick_http_tokens_per_second",
                 "Completion tokens per second after the first token.", self.rates)):
            family = HistogramMetricFamily(name, text, labels=["endpoint"])
            for endpoint, histogram in sorted(histograms.items()):
                family.add_metric([endpoint], histogram.cumulative(), histogram.sum)
            yield family
        generated = CounterMetricFamily("idlewick_http_generated_tokens",
                                        "Completion tokens sent.", labels=["endpoint"])
        for endpoint, count in sorted(self.tokens.items()):
            generated.add_metric([endpoint], count)
        yield generated
        yield GaugeMetricFamily("idlewick_http_requests_in_flight", "Requests being served.",
                                value=self.in_flight)

    def render(self) -> bytes:
        return generate_latest(self.registry)
