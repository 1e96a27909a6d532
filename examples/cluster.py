"""idlewick on a Ray cluster: one scheduler per node, the same API as one machine.

    pip install ".[ray]"
    python examples/cluster.py

What it shows, in order:
  1. a local cluster on 127.0.0.1: a head that only coordinates and two
     worker nodes, each given one NodeScheduler actor;
  2. a mixed workload (text, embedding with numpy arrays, image) through
     ``submit``, with chat sessions that keep to their node, and the
     per-node telemetry while it runs;
  3. one node's actor killed in the middle of a second wave: the tasks that
     were in flight there come back failed with a clear error, the session
     that lived there moves (visibly), and the rest of the work finishes on
     the other node;
  4. a summary: tasks per node, failures, and what the block's exit stopped.

Every result is checked against what was sent; the example exits with
status 1 if anything it shows turns out wrong, and 2 if Ray is not
installed. The cluster comes from ``_local_cluster.py`` beside this file:
every Ray process it starts listens on 127.0.0.1 only and ends with it.
"""

from __future__ import annotations

import concurrent.futures
import sys
import time

import numpy as np

try:
    import ray

    import idlewick
    import idlewick.ray as iray
    from _local_cluster import local_cluster  # beside this file
except ImportError as error:
    sys.stderr.write(f"cannot import idlewick.ray ({error}).\n"
                     "Install it with Ray first: `pip install \".[ray]\"` in the repository.\n")
    sys.exit(2)

KINDS = ("text_generation", "embedding", "image_generation")
WAVE = 3000
RESULT_TIMEOUT_S = 60


def check(condition: bool, what: str) -> None:
    if not condition:
        print(f"WRONG: {what}")
        sys.exit(1)


def show(sched: iray.ClusterScheduler, title: str) -> None:
    print(f"  {title}")
    for node, view in sched.telemetry().items():
        state = "alive" if view.alive else f"LOST ({view.lost_reason})"
        devices = view.devices or {}
        per_device = ", ".join(f"{name} {d.completed_count}" for name, d in devices.items())
        print(f"    node {node[:12]} @ {view.address}: {state}; completed {view.completed} "
              f"[{per_device}], outstanding {view.outstanding}, "
              f"figures {view.age_s * 1000:.0f} ms old")


def wave(
    sched: iray.ClusterScheduler, tag: str, count: int
) -> tuple[list[concurrent.futures.Future[idlewick.Result]], list[str]]:
    """Submits `count` mixed tasks; returns (futures, what each should echo)."""
    futures, expected = [], []
    vector = np.arange(16, dtype=np.float32)
    for i in range(count):
        kind = KINDS[i % 3]
        text = f"{tag}-{i}"
        futures.append(sched.submit(kind, text, vector if kind == "embedding" else None))
        expected.append(text)
    return futures, expected


def main() -> None:
    started = time.perf_counter()
    with local_cluster(2) as cluster:
        print(f"1. local cluster up in {time.perf_counter() - started:.1f} s "
              f"(Ray {ray.__version__}): a head and {len(cluster.node_ids)} nodes")
        with iray.ClusterScheduler() as sched:
            addresses = sorted({view.address for view in sched.telemetry().values()})
            print(f"   one NodeScheduler per node: {[n[:12] for n in sched.node_ids]}, "
                  f"at {addresses}")
            check(addresses == ["127.0.0.1"], "every node on loopback")

            print("2. mixed workload with chat sessions")
            chats = [sched.session() for _ in range(4)]
            for turn in range(3):
                for c, chat in enumerate(chats):
                    reply = chat.submit("text_generation", f"chat {c} turn {turn}").result(
                        RESULT_TIMEOUT_S)
                    check(reply.ok and reply.text_output == f"chat {c} turn {turn}", "chat reply")
            print("   sessions by node: " + ", ".join(
                f"chat {c} -> {chat.node[:12]}" for c, chat in enumerate(chats) if chat.node))
            futures, expected = wave(sched, "first", WAVE)
            time.sleep(0.05)
            show(sched, "telemetry while the first wave runs:")
            results = [f.result(RESULT_TIMEOUT_S) for f in futures]
            check([r.text_output for r in results] == expected, "first wave echoes")
            check(all(r.ok for r in results), "first wave all ok")
            show(sched, f"after the first wave ({WAVE} tasks):")

            victim = chats[0].node
            if victim is None:
                sys.exit("WRONG: the first chat has no node")
            print(f"3. killing the actor on node {victim[:12]} in the middle of a second wave")
            futures, expected = wave(sched, "second", WAVE)
            ray.kill(sched.actor(victim), no_restart=True)
            more, more_expected = wave(sched, "third", WAVE)
            results = [f.result(RESULT_TIMEOUT_S) for f in futures + more]  # nothing hangs
            failed = [r for r in results if not r.ok]
            good = [(r, e) for r, e in zip(results, expected + more_expected) if r.ok]
            check(all(r.text_output == e for r, e in good), "surviving results echo")
            check(all(victim in r.error_message for r in failed), "failures name the node")
            print(f"   {len(good)} ok, {len(failed)} failed (in flight on the lost node)")
            if failed:
                print(f"   e.g.: {failed[0].error_message[:140]}...")
            reply = chats[0].submit("text_generation", "still there?").result(RESULT_TIMEOUT_S)
            check(reply.ok, "the moved chat answers")
            print(f"   chat 0 moved: {chats[0].moves}")
            after, after_expected = wave(sched, "after", 600)
            check([f.result(RESULT_TIMEOUT_S).text_output for f in after] == after_expected,
                  "work after the loss")
            show(sched, "after the loss (new work went to the survivor):")
        print("4. the block's exit stopped every surviving node's scheduler:")
        for node, report in sched.final_telemetry.items():
            check(not report["running"], "scheduler stopped")
            print(f"   node {node[:12]}: running={report['running']}, pending={report['pending']}")
    print(f"done in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
