"""A loopback-only Ray cluster on this machine, for trying things, tests and benchmarks.

Not part of the package: a helper of ``examples/cluster.py``, imported by
``bench/cluster.py`` and ``tests/python/test_ray_cluster.py`` from this
folder. ``with local_cluster(2) as c:`` starts a head (no CPUs: it only
coordinates) and two worker nodes, and connects this process.

Every process binds and advertises 127.0.0.1, Ray's session files and its
authentication token live under a temporary folder, and shutting down ends
every process the cluster started, found by process id (SIGKILL for any
that outlives Ray's own shutdown).
"""

from __future__ import annotations

import collections.abc
import contextlib
import os
import secrets
import shutil
import signal
import tempfile
from typing import Any

import ray

__all__ = ["FAST_HEALTH_CHECK", "LocalCluster", "local_cluster"]

FAST_HEALTH_CHECK = {
    "health_check_period_ms": 500,
    "health_check_failure_threshold": 2,
    "health_check_timeout_ms": 500,
    "health_check_initial_delay_ms": 0,
}
"""Ray settings that notice a lost node in about a second, not ~15 s."""


def _descendants(pids: collections.abc.Iterable[int]) -> set[int]:
    """The processes below `pids` (from /proc), so that workers are ended too."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry))
    found: set[int] = set()
    todo = list(pids)
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def _reload_ray_config() -> None:
    """Makes this process see the RAY_AUTH_* variables, which Ray read at import."""
    from ray._raylet import (  # type: ignore[attr-defined]
        AuthenticationTokenLoader,
        Config,
    )

    Config.initialize("")
    AuthenticationTokenLoader.instance().reset_cache()


def _naming(text: str) -> set[int]:
    """Processes whose command line contains `text`."""
    found: set[int] = set()
    needle = text.encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if needle in cmdline.read() and int(entry) != os.getpid():
                        found.add(int(entry))
            except OSError:
                continue
    return found


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class LocalCluster:
    """A head (no CPUs: it only coordinates) plus worker nodes on 127.0.0.1.

    Every Ray process binds and advertises 127.0.0.1; session files and the
    authentication token live under `temp_dir`. Built by ``local_cluster``.
    """

    def __init__(self, nodes: int, cpus_per_node: int, object_store_mb: int) -> None:
        from ray.cluster_utils import Cluster

        self.temp_dir = tempfile.mkdtemp(prefix="idlewick-ray-")
        ray_dir = os.path.join(self.temp_dir, "ray")
        os.makedirs(ray_dir)
        token = os.path.join(self.temp_dir, "auth_token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write(secrets.token_hex(32))
        self._saved_env = {key: os.environ.get(key) for key in _LOOPBACK_ENV}
        os.environ.update({
            "RAY_TMPDIR": self.temp_dir,
            "RAY_AUTH_MODE": "token",
            "RAY_AUTH_TOKEN_PATH": token,
            "RAY_USAGE_STATS_ENABLED": "0",
            # Ray turns "127.0.0.1" in an address into the address of the
            # machine's default route unless clustering is "unsupported";
            # the nodes listen on loopback only, so that address would not
            # even answer.
            "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0",
        })
        _reload_ray_config()
        from ray._private import ray_constants

        self._saved_cluster_flag = ray_constants.ENABLE_RAY_CLUSTER
        ray_constants.ENABLE_RAY_CLUSTER = False  # read per call; the env var is read at import
        self._node_args = {
            "node_ip_address": "127.0.0.1",
            "object_store_memory": object_store_mb * 1024 * 1024,
            "temp_dir": ray_dir,
            "include_dashboard": False,
            "dashboard_host": "127.0.0.1",
        }
        self._cpus = cpus_per_node
        self.pids: set[int] = set()
        self.cluster: Any = None
        self._nodes: dict[str, Any] = {}
        try:
            self.cluster = Cluster(
                initialize_head=True,
                shutdown_at_exit=False,
                head_node_args={
                    **self._node_args, "num_cpus": 0, "_system_config": FAST_HEALTH_CHECK
                },
            )
            self._record(self.cluster.head_node)
            for _ in range(nodes):
                self.add_node()
            self.cluster.wait_for_nodes()
            ray.init(address=self.cluster.address)
        except BaseException:
            self.shutdown()
            raise

    @property
    def address(self) -> str:
        return str(self.cluster.address)

    @property
    def node_ids(self) -> list[str]:
        """The worker nodes' ids, oldest first."""
        return list(self._nodes)

    def _record(self, node: Any) -> None:
        for infos in node.all_processes.values():
            for info in infos:
                self.pids.add(info.process.pid)

    def add_node(self, **resources: float) -> str:
        """Starts one more worker node (optionally with custom resources); returns its id."""
        node = self.cluster.add_node(
            num_cpus=self._cpus, resources=dict(resources), **self._node_args
        )
        self._record(node)
        self._nodes[node.node_id] = node
        return str(node.node_id)

    def remove_node(self, node_id: str) -> None:
        """Ends a worker node's processes, as a machine leaving would."""
        node = self._nodes.pop(node_id)
        self._collect()
        self.cluster.remove_node(node, allow_graceful=False)

    def _collect(self) -> None:
        # Every process of this cluster names the temporary folder on its
        # command line; its workers are children of its raylets.
        self.pids |= _naming(self.temp_dir)
        self.pids |= _descendants(self.pids)

    def shutdown(self) -> None:
        """Disconnects and ends every process this cluster started, by pid."""
        self._collect()
        try:
            ray.shutdown()
            if self.cluster is not None:
                self.cluster.shutdown()
        finally:
            self._collect()
            for pid in self.pids:
                if _alive(pid):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
            from ray._private import ray_constants

            ray_constants.ENABLE_RAY_CLUSTER = self._saved_cluster_flag
            for key, value in self._saved_env.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            _reload_ray_config()
            shutil.rmtree(self.temp_dir, ignore_errors=True)

    def leftover_pids(self) -> list[int]:
        """Processes this cluster started that are still alive (none after shutdown)."""
        return sorted(pid for pid in self.pids if _alive(pid))


_LOOPBACK_ENV = (
    "RAY_TMPDIR",
    "RAY_AUTH_MODE",
    "RAY_AUTH_TOKEN_PATH",
    "RAY_USAGE_STATS_ENABLED",
    "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER",
)


@contextlib.contextmanager
def local_cluster(
    nodes: int = 2, *, cpus_per_node: int = 1, object_store_mb: int = 80
) -> collections.abc.Iterator[LocalCluster]:
    """A loopback-only Ray cluster on this machine, connected, for the block.

    ``with local_cluster(2) as c: ...`` starts a head plus `nodes` worker
    nodes, connects this process, and on exit disconnects and ends every
    process it started. For trying things out, tests and benchmarks; a real
    cluster is started with ``ray start`` (see the scaling-out guide).
    """
    cluster = LocalCluster(nodes, cpus_per_node, object_store_mb)
    try:
        yield cluster
    finally:
        cluster.shutdown()
