"""What idlewick.ray costs on a local two-node Ray cluster, next to bare Ray.

    python bench/cluster.py [--rounds N] [--quick]

Starts a loopback-only cluster (a head without CPUs and two worker nodes)
and measures, alternating the contenders within each round:

  1. round trip of one task: ``ClusterScheduler.submit(...).result()``
     against the bare Ray call it rides on, ``ray.get(actor.echo.remote())``
     to an async actor on a worker node that only returns its argument;
     median and p99 of 300 calls per round, and the ratio (goal <= 1.3x);
  2. throughput: 10,000 small tasks through ``submit`` and then every
     result (goal >= 50,000 tasks/s), with the batch sizes the dispatcher
     formed; the peer is 2,000 bare calls, one per task;
  3. a 1 MiB float32 payload: its ObjectRef put on the node that runs the
     task (read there without a copy) against one put on the other node
     (copied across), and the array passed by value; median round trip;
  4. what a node pays: the actor's start-up time, resident memory and the
     CPU it uses while idle (telemetry refresh included) over 2 s.

Prints Ray's version and the figures; every result is checked, and a wrong
or missing one stops the run with exit status 1. The machine's load average
is printed too: the figures are only comparable on a quiet machine.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import time
from typing import Any

import numpy as np
import ray
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

import _idlewick_core
import idlewick.ray as iray
from quiet import percentile, process_cpu_s

# The loopback-only cluster helper lives with the examples.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from _local_cluster import local_cluster  # noqa: E402


@ray.remote
class Bare:
    """The floor: one async actor call that does nothing but return."""

    async def echo(self, kind: str, text: str) -> str:
        return text

    async def echo_batch(self, items: list[tuple[str, str]]) -> list[str]:
        return [text for _, text in items]


def check(condition: bool, what: str) -> None:
    if not condition:
        print(f"wrong result: {what}", file=sys.stderr)
        sys.exit(1)


def round_trip(sched: iray.ClusterScheduler, bare: Any, calls: int) -> dict[str, list[float]]:
    ours, theirs = [], []
    for i in range(calls):
        text = str(i)
        start = time.perf_counter()
        result = sched.submit("text_generation", text).result(60)
        ours.append(time.perf_counter() - start)
        check(result.text_output == text, "cluster round trip")
        start = time.perf_counter()
        echoed = ray.get(bare.echo.remote("text_generation", text))
        theirs.append(time.perf_counter() - start)
        check(echoed == text, "bare round trip")
    return {"ours": ours, "bare": theirs}


def throughput(sched: iray.ClusterScheduler, tasks: int) -> tuple[float, list[int]]:
    sched.batch_sizes.clear()
    start = time.perf_counter()
    futures = [sched.submit("embedding", "x") for _ in range(tasks)]
    results = [f.result(120) for f in futures]
    elapsed = time.perf_counter() - start
    check(len(results) == tasks and all(r.ok for r in results), "throughput results")
    return tasks / elapsed, list(sched.batch_sizes)


def bare_throughput(bare: Any, tasks: int) -> float:
    start = time.perf_counter()
    refs = [bare.echo.remote("embedding", "x") for _ in range(tasks)]
    check(ray.get(refs) == ["x"] * tasks, "bare throughput")
    return tasks / (time.perf_counter() - start)


def payload(sched: iray.ClusterScheduler, calls: int) -> dict[str, list[float]]:
    near, far = sched.node_ids
    array = np.random.default_rng(7).random(1 << 18, dtype=np.float32)  # 1 MiB
    times: dict[str, list[float]] = {"same node": [], "cross node": [], "by value": []}
    for _ in range(calls):
        for label in times:
            # A fresh object each time: a node keeps what it fetched while
            # the object lives, which would turn "cross" into "same".
            ref: Any = array
            if label != "by value":
                ref = sched.put(array, near if label == "same node" else far)
                ray.wait([ref])  # stored on its node before the clock starts
            start = time.perf_counter()
            result = sched.submit("embedding", array=ref, node=near).result(60)
            times[label].append(time.perf_counter() - start)
            check(result.numeric_output is not None and
                  np.array_equal(result.numeric_output, array), f"payload {label}")
            del ref
    return times


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="fewer calls, 3 rounds")
    args = parser.parse_args()
    rounds = 3 if args.quick else args.rounds
    calls = 100 if args.quick else 300
    tasks = 10_000

    print(f"Ray {ray.__version__}, idlewick {_idlewick_core.version()}, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    with local_cluster(2) as cluster:
        started = time.perf_counter()
        with iray.ClusterScheduler(name="idlewick-bench") as sched:
            startup_s = time.perf_counter() - started
            bare = Bare.options(  # type: ignore[attr-defined]
                num_cpus=0,
                scheduling_strategy=NodeAffinitySchedulingStrategy(sched.node_ids[0], soft=False),
            ).remote()
            ray.get(bare.echo.remote("text_generation", "warm"))
            throughput(sched, 2000)  # warm up both nodes

            trip_ours, trip_bare, p99_ours, p99_bare = [], [], [], []
            rates, bare_rates, batches = [], [], []
            loads: dict[str, list[float]] = {}
            for _ in range(rounds):
                trip = round_trip(sched, bare, calls)
                trip_ours.append(statistics.median(trip["ours"]))
                trip_bare.append(statistics.median(trip["bare"]))
                p99_ours.append(percentile(trip["ours"], 0.99))
                p99_bare.append(percentile(trip["bare"], 0.99))
                rate, sizes = throughput(sched, tasks)
                rates.append(rate)
                batches.append(sizes)
                bare_rates.append(bare_throughput(bare, 2000))
                for label, values in payload(sched, 5 if args.quick else 10).items():
                    loads.setdefault(label, []).append(statistics.median(values))

            reports = sched.telemetry(fresh=True)
            pids = {node: view_pid(sched, node) for node in reports}
            before = {node: process_cpu_s(pid) for node, pid in pids.items()}
            time.sleep(2.0)
            idle = {node: (process_cpu_s(pid) - before[node]) / 2.0 * 100
                    for node, pid in pids.items()}
            memory = {node: rss_mib(pid) for node, pid in pids.items()}
        del cluster

    med = statistics.median
    print()
    print(f"{'figure':44} {'idlewick.ray':>14} {'bare Ray':>12} {'ratio':>7}")
    ours, theirs = med(trip_ours) * 1e3, med(trip_bare) * 1e3
    print(f"{'round trip, median (ms)':44} {ours:14.3f} {theirs:12.3f} {ours / theirs:6.2f}x"
          f"   (goal <= 1.3x)")
    ours, theirs = med(p99_ours) * 1e3, med(p99_bare) * 1e3
    print(f"{'round trip, p99 (ms)':44} {ours:14.3f} {theirs:12.3f} {ours / theirs:6.2f}x")
    print(f"{'10,000 submits, tasks/s (bare: 1 call each)':44} {med(rates):14,.0f} "
          f"{med(bare_rates):12,.0f} {med(rates) / med(bare_rates):6.1f}x   (goal >= 50,000/s)")
    sizes = [size for run in batches for size in run]
    print(f"{'  batches per 10,000; median batch size':44} {len(sizes) / len(batches):14.1f} "
          f"{med(sizes):12.0f}")
    for label, values in loads.items():
        print(f"{'1 MiB payload, ' + label + ', median (ms)':44} {med(values) * 1e3:14.3f}")
    print()
    print(f"per node: actor start-up (both nodes, in parallel) {startup_s:.2f} s")
    for node in pids:
        print(f"  node {node[:12]}: resident {memory[node]:.0f} MiB, "
              f"idle CPU {idle[node]:.1f}% of a core")


def view_pid(sched: iray.ClusterScheduler, node: str) -> int:
    return int(ray.get(sched.actor(node).telemetry.remote())["pid"])


if __name__ == "__main__":
    main()
