"""Typed telemetry records over the core's telemetry dictionary."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from collections.abc import Mapping

DEVICES: tuple[str, ...] = ("cpu", "igpu", "dgpu")
KINDS: tuple[str, ...] = ("text_generation", "embedding", "image_generation")


@dataclasses.dataclass(frozen=True)
class DeviceTelemetry:
    """One device's state as the scheduler reports it."""

    device: str
    registered: bool
    degraded: bool
    utilization_pct: float
    queue_depth: int
    historical_latency_ms: float
    completed_count: int
    failed_count: int


def from_core(snapshot: Mapping[str, Mapping[str, Any]]) -> dict[str, DeviceTelemetry]:
    """{"cpu": ..., "igpu": ..., "dgpu": ...} from `get_telemetry()`'s dictionary."""
    return {
        "cpu": DeviceTelemetry(**snapshot["cpu"]),
        "igpu": DeviceTelemetry(**snapshot["igpu"]),
        "dgpu": DeviceTelemetry(**snapshot["dgpu"]),
    }
