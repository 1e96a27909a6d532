"""How busy the machine is, for benchmarks that must run on a quiet one:
llama.cpp's compute threads wait for each other at every step, so a
processor taken by another program stalls them all."""
from __future__ import annotations

import os
import time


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
