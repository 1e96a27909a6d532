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
    # Tasks cancelled before they finished: neither completed nor failed.
    cancelled_count: int = 0
    # Owner first: whether the device holds background work back now, why
    # ("" when it does not), and how often it went from running to paused.
    paused: bool = False
    pause_reason: str = ""
    pauses: int = 0
    # Futures of this scheduler that the pause holds here now (their
    # held_reason is pause_reason); 0 while the device runs.
    held: int = 0


def from_core(snapshot: Mapping[str, Mapping[str, Any]],
              counts: Mapping[str, Mapping[str, int]] | None = None,
              owner: Mapping[str, Mapping[str, Any]] | None = None,
              held: Mapping[str, int] | None = None) -> dict[str, DeviceTelemetry]:
    """{"cpu": ..., "igpu": ..., "dgpu": ...} from `get_telemetry()`'s
    dictionary and, when given, `get_device_counts()`'s and `owner_state()`'s,
    and the futures held per device."""
    def record(device: str) -> DeviceTelemetry:
        cancelled = 0 if counts is None else counts[device]["cancelled_count"]
        if owner is None:
            return DeviceTelemetry(**snapshot[device], cancelled_count=cancelled)
        state = owner[device]
        return DeviceTelemetry(**snapshot[device], cancelled_count=cancelled,
                               paused=state["paused"], pause_reason=state["pause_reason"],
                               pauses=state["pauses"],
                               held=0 if held is None else held.get(device, 0))

    return {"cpu": record("cpu"), "igpu": record("igpu"), "dgpu": record("dgpu")}
