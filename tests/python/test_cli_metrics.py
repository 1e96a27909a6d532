"""`python -m idlewick top` and the Prometheus endpoint, as a user meets them."""

from __future__ import annotations

import subprocess
import sys
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import idlewick
import idlewick.metrics
from helpers import DEVICES, SUBPROCESS_TIMEOUT_S
from idlewick._telemetry import DeviceTelemetry
from idlewick.top import COLUMNS, TelemetryView

WAIT_S = 30.0


def top(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "idlewick", "top", *args], capture_output=True,
                          text=True, timeout=SUBPROCESS_TIMEOUT_S, check=False)


def test_top_once_prints_one_plain_table():
    done = top("--once", "--interval", "0.2")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["device", "registered", "degraded", "paused", "util", "%",
                                "queue", "held", "latency", "ms", "completed", "failed", "tasks/s",
                                "pauses", "reason"]
    assert [line.split()[0] for line in lines[1:]] == list(DEVICES)
    assert all(line.split()[1:3] == ["yes", "no"] for line in lines[1:])
    assert "\x1b[" not in done.stdout


def test_top_off_a_terminal_prints_a_table_per_refresh_and_counts_its_load():
    done = top("--interval", "0.3", "--duration", "1.2", "--load", "500")
    assert done.returncode == 0, done.stderr
    rows = [line.split() for line in done.stdout.splitlines() if "device" not in line]
    assert len(rows) >= 3 * 2 and "\x1b[" not in done.stdout
    # The last refresh: the fed tasks were completed, every one of them on some device.
    # (Cells counted from the left: a paused device's reason adds words at the end.)
    last = rows[-3:]
    assert [row[1] for row in last] == list(DEVICES)
    completed_at = 1 + COLUMNS.index("completed")  # after the time stamp
    assert sum(int(row[completed_at].replace(",", "")) for row in last) > 0


def test_unknown_command_is_refused():
    done = subprocess.run([sys.executable, "-m", "idlewick", "bottom"], capture_output=True,
                          text=True, timeout=SUBPROCESS_TIMEOUT_S, check=False)
    assert done.returncode == 2 and "top" in done.stderr


def record(name: str, completed: int, failed: int) -> DeviceTelemetry:
    return DeviceTelemetry(name, True, False, 0.0, 0, 1.0, completed, failed)


def test_view_rate_is_finished_tasks_per_second_between_snapshots():
    view = TelemetryView()
    view.update({"cpu": record("cpu", 10, 0), "igpu": record("igpu", 0, 0)}, now=100.0)
    assert view.rates["cpu"] == 0.0  # one snapshot: no rate yet
    view.update({"cpu": record("cpu", 40, 10), "igpu": record("igpu", 0, 0)}, now=100.5)
    assert view.rates == {"cpu": 80.0, "igpu": 0.0}
    assert view.lines()[0].split()[:1] == [COLUMNS[0]]
    assert view.lines()[1].split()[COLUMNS.index("tasks/s")] == "80"


# --- metrics -------------------------------------------------------------------------

def scrape(url: str) -> dict[tuple[str, str], float]:
    with urllib.request.urlopen(url, timeout=WAIT_S) as response:
        assert response.status == 200
        text = response.read().decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, sample.labels.get("device", ""))] = sample.value
    return samples


def test_metrics_endpoint_on_loopback_reports_each_device_and_stops():
    with idlewick.Scheduler() as s:
        for device, count in (("cpu", 3), ("igpu", 2), ("dgpu", 1)):
            for future in [s.submit("embedding", device=device) for _ in range(count)]:
                assert future.result(WAIT_S).ok
        s.core.debug_force_backend_failure("dgpu", True)
        assert not s.submit("text_generation", device="dgpu").result(WAIT_S).ok
        server = idlewick.metrics.serve(s, 0)
        try:
            host, port = server.address
            assert host == "127.0.0.1" and port > 0
            samples = scrape(server.url)
        finally:
            server.stop()
        with pytest.raises(urllib.error.URLError):
            urllib.request.urlopen(server.url, timeout=5)
    for device, count in (("cpu", 3), ("igpu", 2), ("dgpu", 1)):
        assert samples[("idlewick_tasks_completed_total", device)] == count
        assert samples[("idlewick_device_registered", device)] == 1.0
        assert samples[("idlewick_queue_depth", device)] == 0.0
    assert samples[("idlewick_tasks_failed_total", "dgpu")] == 1.0
    assert samples[("idlewick_device_degraded", "dgpu")] == 1.0
    assert samples[("idlewick_device_degraded", "cpu")] == 0.0
    assert samples[("idlewick_latency_seconds", "cpu")] == pytest.approx(0.001)
    assert samples[("idlewick_pending_futures", "")] == 0.0
