"""idlewick.ray on a local two-node Ray cluster (head without CPUs, loopback only).

Deselect with ``-m "not ray_cluster"``. One cluster serves the whole run; the
tests that kill or remove something use their own node actors (their own
name) or their own extra node, so the shared ones stay intact. The cluster
comes from ``examples/_local_cluster.py``, which the examples and the
benchmark use too. Tests that open sessions on the shared actors close them,
so that the node's session counts other tests read stay put.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import gc
import os
import pathlib
import secrets
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

ray = pytest.importorskip("ray")

import idlewick  # noqa: E402
import idlewick.ray as iray  # noqa: E402
from helpers import SUBPROCESS_TIMEOUT_S, wait_until  # noqa: E402
from idlewick.ray._node import _NodeSchedulerBody  # noqa: E402
from idlewick.ray._wire import to_result  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from _local_cluster import LocalCluster, local_cluster  # noqa: E402

pytestmark = pytest.mark.ray_cluster

RESULT_TIMEOUT_S = 60  # generous: tells "finished" from "hung" on a busy machine
# The clusters here run without an owner policy: their nodes and the driver
# share one machine, each is another program to the others' policy, and
# background work would wait for as long as the machine stays busy.


@pytest.fixture(scope="session")
def cluster() -> Iterator[LocalCluster]:
    with local_cluster(2) as local:
        yield local
        pids = set(local.pids)
    assert local.leftover_pids() == [], "processes of the cluster outlived it"
    assert pids, "the cluster recorded no process ids"


@pytest.fixture(scope="module")
def scheduler(cluster: LocalCluster) -> Iterator[iray.ClusterScheduler]:
    with iray.ClusterScheduler(name="idlewick-shared", owner_policy=None) as sched:
        yield sched


def completed_per_node(sched: iray.ClusterScheduler) -> dict[str, int]:
    return {n: view.completed for n, view in sched.telemetry(fresh=True).items() if view.alive}


def _running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _listening_inodes() -> dict[str, str]:
    """Socket inode -> local address of every listening TCP socket (v4 and v6)."""
    found: dict[str, str] = {}
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                if fields[3] != "0A":  # LISTEN
                    continue
                raw = fields[1].split(":")[0]
                assert len(raw) == width
                found[fields[9]] = raw
    return found


def _is_loopback(raw: str) -> bool:
    if len(raw) == 8:  # little-endian IPv4
        return raw[6:8] == "7F"
    # IPv6: ::1 or an IPv4-mapped 127.x address
    return raw == "00000000000000000000000001000000" or (
        raw[:24] == "0000000000000000FFFF0000" and raw[30:32] == "7F"
    )


def test_every_node_and_socket_is_on_loopback(
    cluster: LocalCluster, scheduler: iray.ClusterScheduler
) -> None:
    nodes = [n for n in ray.nodes() if n["Alive"]]
    assert len(nodes) == 3  # the head and two workers
    assert {n["NodeManagerAddress"] for n in nodes} == {"127.0.0.1"}
    assert {view.address for view in scheduler.telemetry(fresh=True).values()} == {"127.0.0.1"}
    cluster._collect()
    sockets = _listening_inodes()
    checked = 0
    for pid in cluster.pids:
        try:
            links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError:
            continue  # ended meanwhile
        for link in links:
            inode = link[len("socket:[") : -1] if link.startswith("socket:[") else None
            if inode in sockets:
                assert _is_loopback(sockets[inode]), (pid, sockets[inode])
                checked += 1
    assert checked > 0, "found no listening socket of the cluster to check"


def test_routes_over_every_node_with_exact_totals(scheduler: iray.ClusterScheduler) -> None:
    producers, per_producer = 4, 500
    before = completed_per_node(scheduler)
    barrier = threading.Barrier(producers)
    futures: dict[str, list] = {}

    def produce(p: int) -> None:
        barrier.wait()
        futures[str(p)] = [
            scheduler.submit("embedding", f"{p}:{i}") for i in range(per_producer)
        ]

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    texts = sorted(f.result(RESULT_TIMEOUT_S).text_output for fs in futures.values() for f in fs)
    assert texts == sorted(f"{p}:{i}" for p in range(producers) for i in range(per_producer))
    after = completed_per_node(scheduler)
    moved = {node: after[node] - before[node] for node in after}
    assert sum(moved.values()) == producers * per_producer
    assert all(count > 0 for count in moved.values()), moved


def test_submit_batch_and_run_match_submit(scheduler: iray.ClusterScheduler) -> None:
    vector = np.arange(8, dtype=np.float32)
    batch = scheduler.submit_batch(
        [("text_generation",), ("embedding", "two"), ("image_generation", "three", vector)]
    )
    results = [f.result(RESULT_TIMEOUT_S) for f in batch]
    assert [r.text_output for r in results] == ["", "two", "three"]
    np.testing.assert_array_equal(results[2].numeric_output, vector)
    assert len({r.id for r in results}) == 3  # ids are unique across the cluster
    assert all(r.device in idlewick.DEVICES for r in results)  # where they ran on their node

    async def awaited() -> list[idlewick.Result]:
        return await asyncio.gather(*(scheduler.run("embedding", str(i)) for i in range(50)))

    assert [r.text_output for r in asyncio.run(awaited())] == [str(i) for i in range(50)]


def test_a_node_batch_mixes_sessions_plain_tasks_and_refused_ones(
    scheduler: iray.ClusterScheduler,
) -> None:
    # Straight to one node's actor, as the driver sends it: (id, kind, text,
    # array, device, session key). Plain tasks run as one group, session
    # turns through their session; each reply keeps its place and its id.
    vector = np.arange(4, dtype=np.float32)
    key = secrets.token_bytes(16)
    items = (
        (101, "embedding", "plain", None, None, None),
        (102, "text_generation", "turn 1", None, None, key),
        (103, "summarize", "refused", None, None, None),
        (104, "image_generation", "pinned", vector, "dgpu", None),
        (105, "text_generation", "turn 2", None, None, key),
        (106, "summarize", "refused turn", None, None, key),
    )
    actor = scheduler.actor(scheduler.node_ids[0])
    replies, report = ray.get(actor.submit_batch.remote(items), timeout=RESULT_TIMEOUT_S)
    assert ray.get(actor.drop_sessions.remote((key,)), timeout=RESULT_TIMEOUT_S) == 1
    results = [to_result(values) for values in replies]
    assert [r.id for r in results] == [101, 102, 103, 104, 105, 106]
    assert [r.ok for r in results] == [True, True, False, True, True, False]
    assert [r.text_output for r in results if r.ok] == ["plain", "turn 1", "pinned", "turn 2"]
    assert all(r.error_message.startswith("ValueError: kind must be")
               for r in results if not r.ok)
    np.testing.assert_array_equal(results[3].numeric_output, vector)
    assert report["pending"] == 0


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"kind": "summarize"}, ValueError, "kind must be"),
        ({"kind": "embedding", "device": "tpu"}, ValueError, "device must be"),
        ({"kind": "embedding", "node": "no-such-node"}, ValueError, "not a node of this scheduler"),
        ({"kind": "embedding", "text": b"\xff\xfe"}, TypeError, "text must be a str, got bytes"),
    ],
    ids=["kind", "device", "node", "bytes-text"],
)
def test_bad_arguments_raise_at_submit(
    scheduler: iray.ClusterScheduler, kwargs: dict, error: type[Exception], message: str
) -> None:
    kind = kwargs.pop("kind")
    text = kwargs.pop("text", "x")
    with pytest.raises(error, match=message):
        scheduler.submit(kind, text, **kwargs)


def test_sessions_stay_on_their_node(scheduler: iray.ClusterScheduler) -> None:
    turns = 20
    for _ in range(2):  # two sessions in a row: each keeps to one node
        before = completed_per_node(scheduler)
        with scheduler.session() as chat:
            replies = [chat.submit("text_generation", f"turn {i}").result(RESULT_TIMEOUT_S)
                       for i in range(turns)]
        assert [r.text_output for r in replies] == [f"turn {i}" for i in range(turns)]
        after = completed_per_node(scheduler)
        moved = {node: after[node] - before[node] for node in after}
        assert moved == {node: turns if node == chat.node else 0 for node in after}
        assert chat.moves == []


def node_sessions(sched: iray.ClusterScheduler, node: str) -> int:
    """How many sessions (of every driver) the node's actor holds now."""
    report = ray.get(sched.actor(node).telemetry.remote(), timeout=RESULT_TIMEOUT_S)
    return int(report["sessions"])


def all_sessions(sched: iray.ClusterScheduler) -> int:
    return sum(node_sessions(sched, node) for node in sched.node_ids)


# A second driver: its own process, connected to the same cluster, using the
# shared actors of one node. Before the fix every driver numbered its
# sessions 1, 2, ..., so two fresh drivers both had a session 1 there.
DRIVER = """
import sys

import ray

import idlewick.ray as iray

address, node, text = sys.argv[1:]
ray.init(address=address, logging_level="ERROR")
with iray.ClusterScheduler(name="idlewick-shared", node_ids=[node]) as sched:
    chat = sched.session()
    reply = chat.submit("text_generation", text).result(60)
    print("ready", reply.text_output, chat.node == node, flush=True)
    sys.stdin.readline()  # the test has counted the node's sessions
"""


def test_sessions_of_two_drivers_sharing_nodes_stay_apart(
    cluster: LocalCluster, scheduler: iray.ClusterScheduler
) -> None:
    node = scheduler.node_ids[0]
    before = node_sessions(scheduler, node)
    drivers = [
        subprocess.Popen(
            [sys.executable, "-c", DRIVER, cluster.address, node, f"driver-{d}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for d in range(2)
    ]
    outputs: list[tuple[str, str]] = []
    try:
        ready = [driver.stdout.readline() for driver in drivers]  # type: ignore[union-attr]
        during = node_sessions(scheduler, node)
    finally:
        for driver in drivers:
            outputs.append(driver.communicate("go\n", timeout=SUBPROCESS_TIMEOUT_S))
    assert ready == ["ready driver-0 True\n", "ready driver-1 True\n"], outputs
    assert all(driver.returncode == 0 for driver in drivers), outputs
    # One session per driver on the shared node, not one chat for both.
    assert during == before + 2
    # Each driver's exit dropped its session on the actors it left running.
    assert wait_until(lambda: node_sessions(scheduler, node) == before)


@pytest.mark.parametrize("how", ["close", "with", "garbage-collected", "turns-in-flight"])
def test_a_closed_session_is_freed_on_its_node(scheduler: iray.ClusterScheduler, how: str) -> None:
    before = all_sessions(scheduler)
    if how == "with":
        with scheduler.session() as chat:
            assert chat.submit("text_generation", "hi").result(RESULT_TIMEOUT_S).ok
            assert all_sessions(scheduler) == before + 1
        assert chat.closed
    else:
        chat = scheduler.session()
        assert chat.submit("text_generation", "hi").result(RESULT_TIMEOUT_S).ok
        assert all_sessions(scheduler) == before + 1
        if how == "close":
            chat.close()
            chat.close()  # idempotent
        elif how == "garbage-collected":
            del chat
            gc.collect()
        else:
            # Closed while turns are still buffered or on their node: they
            # complete, and the session is dropped only after the last.
            futures = [chat.submit("text_generation", f"turn {i}") for i in range(200)]
            chat.close()
            with pytest.raises(RuntimeError, match="the session is closed"):
                chat.submit("text_generation", "late")
            results = [f.result(RESULT_TIMEOUT_S) for f in futures]
            assert [r.text_output for r in results] == [f"turn {i}" for i in range(200)]
    assert wait_until(lambda: all_sessions(scheduler) == before)


def test_one_bad_task_in_a_node_batch_fails_alone(scheduler: iray.ClusterScheduler) -> None:
    # A session turn and a plain task whose arrays cannot be fetched (the Ray
    # task that was to make them raised), in one batch with good ones.
    @ray.remote(num_cpus=0)
    def broken() -> Any:
        raise ValueError("no array here")

    lost = broken.remote()
    key = secrets.token_bytes(16)
    items = (
        (201, "text_generation", "turn 1", None, None, key),
        (202, "embedding", "turn 2", lost, None, key),
        (203, "embedding", "plain", None, None, None),
        (204, "embedding", "plain too", lost, None, None),
        (205, "text_generation", "turn 3", None, None, key),
    )
    actor = scheduler.actor(scheduler.node_ids[0])
    replies, _ = ray.get(actor.submit_batch.remote(items), timeout=RESULT_TIMEOUT_S)
    ray.get(actor.drop_sessions.remote((key,)), timeout=RESULT_TIMEOUT_S)
    results = [to_result(values) for values in replies]
    assert [r.id for r in results] == [201, 202, 203, 204, 205]
    assert [r.ok for r in results] == [True, False, True, False, True]
    assert [r.text_output for r in results if r.ok] == ["turn 1", "plain", "turn 3"]
    for r in results[1], results[3]:
        assert r.error_message.startswith("the task's array could not be fetched: RayTaskError")
        assert "ValueError: no array here" in r.error_message


class _FailingChat:
    """Stands for a node-local session whose turns end with an exception, as
    the package's completer fails a future whose result it cannot convert."""

    def submit(self, kind: str, text: str, array: Any = None) -> concurrent.futures.Future[Any]:
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        timer = threading.Timer(0.05, future.set_exception, [UnicodeDecodeError(
            "utf-8", b"\xff", 0, 1, "invalid start byte")])
        timer.start()
        return future


def test_a_failing_turn_fails_alone_in_its_batch(cluster: LocalCluster) -> None:
    # The node's batch code in this process (it only needs a Ray connection
    # for its node id): one turn's future fails, the rest of its batch is
    # answered as usual.
    node = _NodeSchedulerBody()
    try:
        good, bad = secrets.token_bytes(16), secrets.token_bytes(16)
        node._sessions[bad] = _FailingChat()  # type: ignore[assignment]
        items = (
            (301, "text_generation", "good turn", None, None, good),
            (302, "text_generation", "bad turn", None, None, bad),
            (303, "embedding", "plain", None, None, None),
            (304, "text_generation", "good turn 2", None, None, good),
        )
        replies, report = asyncio.run(node.submit_batch(items))
        results = [to_result(values) for values in replies]
        assert [r.id for r in results] == [301, 302, 303, 304]
        assert [r.ok for r in results] == [True, False, True, True]
        assert [r.text_output for r in results if r.ok] == ["good turn", "plain", "good turn 2"]
        assert results[1].error_message.startswith("UnicodeDecodeError: 'utf-8' codec")
        assert report["sessions"] == 2
        assert node.drop_sessions([good, bad, secrets.token_bytes(16)]) == 2
        assert node.telemetry()["sessions"] == 0
    finally:
        asyncio.run(node.close())


def test_node_report_carries_each_devices_owner_state(cluster: LocalCluster) -> None:
    # What the driver turns into DeviceTelemetry records (telemetry views).
    node = _NodeSchedulerBody()
    try:
        node._scheduler.pause("igpu")
        devices = {name: idlewick.DeviceTelemetry(**d)
                   for name, d in node.telemetry()["devices"].items()}
        assert {name: (d.paused, d.pause_reason, d.pauses) for name, d in devices.items()} == {
            "cpu": (False, "", 0), "igpu": (True, "paused by hand", 1), "dgpu": (False, "", 0)}
        node._scheduler.resume("igpu")
    finally:
        asyncio.run(node.close())


BAD_ARGUMENTS: list[tuple[dict[str, Any], type[Exception], str]] = [
    ({"max_batch": 0}, ValueError, "max_batch must be an int of at least 1, got 0"),
    ({"max_batch": -5}, ValueError, "max_batch must be an int of at least 1, got -5"),
    ({"max_batch": 2.5}, TypeError, "max_batch must be an int of at least 1, got 2.5"),
    ({"max_batch": True}, TypeError, "max_batch must be an int of at least 1, got True"),
    ({"max_inflight": 0}, ValueError, "max_inflight must be an int of at least 1, got 0"),
    ({"max_inflight": None}, TypeError, "max_inflight must be an int of at least 1, got None"),
    ({"telemetry_interval_s": 0}, ValueError,
     "telemetry_interval_s must be a finite number above 0"),
    ({"telemetry_interval_s": -0.1}, ValueError,
     "telemetry_interval_s must be a finite number above 0"),
    ({"telemetry_interval_s": float("nan")}, ValueError,
     "telemetry_interval_s must be a finite number"),
    ({"telemetry_interval_s": float("inf")}, ValueError,
     "telemetry_interval_s must be a finite number"),
    ({"telemetry_interval_s": "0.1"}, TypeError, "telemetry_interval_s must be a finite number"),
    ({"actor_restarts": -2}, ValueError,
     r"actor_restarts must be an int of at least -1 \(-1: without"),
    ({"actor_restarts": 1.0}, TypeError, "actor_restarts must be an int of at least -1"),
    ({"retry_in_flight": "yes"}, TypeError, "retry_in_flight must be a bool, got 'yes'"),
    ({"name": ""}, ValueError, "name must be a non-empty str, got ''"),
    ({"resource": ""}, ValueError, "resource must be a non-empty str or None, got ''"),
    ({"address": 6379}, TypeError, "address must be a non-empty str or None, got 6379"),
    ({"node_ids": []}, ValueError, "node_ids must hold at least one node id"),
    ({"node_ids": [""]}, ValueError,
     "node_ids must hold at least one node id, each a non-empty str"),
    ({"node_ids": "0123abcd"}, TypeError,
     "node_ids must be a collection of node ids, got '0123abcd'"),
    ({"owner_policy": {"suspend_above_pct": 50}}, TypeError,
     "owner_policy must be an idlewick.OwnerPolicy or None, got {"),
]


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    BAD_ARGUMENTS,
    ids=[",".join(f"{k}={v!r}" for k, v in kwargs.items()) for kwargs, _, _ in BAD_ARGUMENTS],
)
def test_constructor_checks_its_arguments(kwargs: dict[str, Any], error: type[Exception],
                                          message: str) -> None:
    # Checked before anything connects or starts: no thread, no Ray call.
    threads = threading.active_count()
    with pytest.raises(error, match=message):
        iray.ClusterScheduler(**kwargs)
    assert threading.active_count() == threads


def test_array_on_its_own_node_is_not_copied(scheduler: iray.ClusterScheduler) -> None:
    node = scheduler.node_ids[0]
    payload = np.linspace(0.0, 1.0, 1 << 18, dtype=np.float32)  # 1 MiB: kept in the object store
    ref = scheduler.put(payload, node)
    before = scheduler.telemetry(fresh=True)[node].zero_copy_enqueues
    probe = ray.get(scheduler.actor(node).debug_borrow_probe.remote(ref))
    assert probe == {"read_only": True, "borrowed": True}
    result = scheduler.submit("embedding", array=ref, node=node).result(RESULT_TIMEOUT_S)
    np.testing.assert_array_equal(result.numeric_output, payload)
    assert scheduler.telemetry(fresh=True)[node].zero_copy_enqueues == before + 2


@pytest.mark.parametrize("retry", [False, True], ids=["at-most-once", "retry-in-flight"])
def test_killed_actor_mid_run_nothing_hangs_and_the_survivor_takes_the_rest(
    cluster: LocalCluster, retry: bool
) -> None:
    count = 3000
    with iray.ClusterScheduler(name=f"idlewick-kill-{retry}", retry_in_flight=retry,
                               owner_policy=None) as sched:
        victim, survivor = sched.node_ids
        first = [sched.submit("embedding", str(i)) for i in range(count)]
        ray.kill(sched.actor(victim), no_restart=True)
        # Sent after the kill: the first call to the victim among these fails.
        second = [sched.submit("embedding", str(i)) for i in range(count)]
        results = [f.result(RESULT_TIMEOUT_S) for f in first + second]  # nothing hangs
        assert all(r.text_output == str(i % count) for i, r in enumerate(results) if r.ok)
        failed = [r for r in results if not r.ok]
        if retry:
            assert failed == []  # in-flight tasks ran again on the survivor
        else:
            assert 0 < len(failed) < 2 * count
            assert all(f"node {victim} lost" in r.error_message for r in failed)
            assert all("at most once" in r.error_message for r in failed)
        assert sched.lost_nodes.keys() == {victim}

        before = completed_per_node(sched)
        assert before.keys() == {survivor}
        fresh = [sched.submit("embedding", "after") for _ in range(200)]
        assert all(f.result(RESULT_TIMEOUT_S).ok for f in fresh)
        assert completed_per_node(sched)[survivor] - before[survivor] == 200
    assert sched.final_telemetry.keys() == {survivor}


def test_session_on_a_lost_node_moves_visibly(cluster: LocalCluster) -> None:
    with iray.ClusterScheduler(name="idlewick-move", owner_policy=None) as sched:
        chat = sched.session()
        assert chat.submit("text_generation", "one").result(RESULT_TIMEOUT_S).ok
        home = chat.node
        ray.kill(sched.actor(home), no_restart=True)
        assert sched.wait_for_lost_node(RESULT_TIMEOUT_S)
        assert chat.submit("text_generation", "two").result(RESULT_TIMEOUT_S).ok
        assert chat.node != home
        assert [(m.from_node, m.to_node) for m in chat.moves] == [(home, chat.node)]
        assert f"node {home} lost" in chat.moves[0].reason


def test_removed_node_is_noticed(cluster: LocalCluster) -> None:
    extra = cluster.add_node()
    with iray.ClusterScheduler(node_ids=[extra], name="idlewick-removal",
                               owner_policy=None) as sched:
        assert sched.submit("embedding", "x").result(RESULT_TIMEOUT_S).ok
        started = time.monotonic()
        cluster.remove_node(extra)
        # Ray's fast health check declares the node dead after about a
        # second; the bound only tells "noticed" from "never".
        assert sched.wait_for_lost_node(30)
        noticed_s = time.monotonic() - started
        assert extra in sched.lost_nodes
        with pytest.raises(RuntimeError, match="every node of the cluster was lost"):
            sched.submit("embedding", "y")
    print(f"removed node noticed after {noticed_s:.2f} s")


@pytest.mark.parametrize("fail", [False, True], ids=["normal-exit", "exception-exit"])
def test_leaving_the_block_stops_every_node(cluster: LocalCluster, fail: bool) -> None:
    class Boom(Exception):
        pass

    with pytest.raises(Boom) if fail else contextlib.nullcontext():
        with iray.ClusterScheduler(name=f"idlewick-exit-{fail}", owner_policy=None) as sched:
            futures = [sched.submit("embedding", str(i)) for i in range(500)]
            actors = [sched.actor(node) for node in sched.node_ids]
            if fail:
                raise Boom
    if not fail:
        assert all(f.result(0).ok for f in futures)
    else:
        assert all(f.done() for f in futures)
    assert sched.final_telemetry.keys() == set(sched.node_ids)
    assert all(not report["running"] for report in sched.final_telemetry.values())
    # The actors are ended too; Ray carries that out asynchronously.
    pids = [report["pid"] for report in sched.final_telemetry.values()]
    assert wait_until(lambda: not any(_running(pid) for pid in pids))
    for actor in actors:
        with pytest.raises(ray.exceptions.RayActorError):
            ray.get(actor.telemetry.remote(), timeout=RESULT_TIMEOUT_S)
    with pytest.raises(idlewick.SchedulerClosed):
        sched.submit("embedding", "late")
