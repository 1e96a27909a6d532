"""How busy the machine is, for benchmarks that must run on a quiet one:
llama.cpp's compute threads wait for each other at every step, so a
processor taken by another program stalls them all. Also the figures the
benchmarks share: a process's processor time and percentiles."""
from __future__ import annotations

import math
import os
import time
from collections.abc import Iterable
from typing import Any

TICK_S = 1.0 / os.sysconf("SC_CLK_TCK")


def machine_busy_s() -> float:
    """Processor seconds spent on anything but idling, all processors, since boot."""
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle, iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def wait_quiet(limit_s: float) -> float:
    """Waits (up to limit_s) for a half second in which the machine is used
    under 15 %; returns the share used in the last one."""
    cpus = os.cpu_count() or 1
    deadline = time.monotonic() + limit_s
    while True:
        before = machine_busy_s()
        time.sleep(0.5)
        share = (machine_busy_s() - before) / (0.5 * cpus)
        if share < 0.15 or time.monotonic() >= deadline:
            return share


def process_cpu_s(pid: int) -> float | None:
    """Processor seconds of the process so far, all its threads (None once gone)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return (int(fields[11]) + int(fields[12])) * TICK_S


def percentile(values: Iterable[Any], fraction: float, *, nearest_rank: bool = False) -> Any:
    """The value `fraction` (0 to 1) of the way through `values` once sorted:
    the one at index int(fraction * n), the last at most; with `nearest_rank`,
    the nearest-rank percentile, at index ceil(fraction * n) - 1. The two
    differ only where fraction * n is whole."""
    ordered = sorted(values)
    if nearest_rank:
        return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
