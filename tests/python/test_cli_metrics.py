"""`python -m idlewick top` and the Prometheus endpoint, as a user meets them."""

from __future__ import annotations

import io
import os
import re
import subprocess
import sys
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families
from rich.console import Console

import idlewick
import idlewick.metrics
from helpers import DEVICES, SUBPROCESS_TIMEOUT_S
from idlewick._telemetry import DeviceTelemetry
from idlewick.top import COLUMNS, SHORT_HEADERS, TelemetryView

WAIT_S = 30.0


def top(*args: str) -> subprocess.CompletedProcess[str]:
    # Off a terminal the width is COLUMNS, or 80 without it: fixed here, as
    # the shell that runs the tests may have set it.
    return subprocess.run([sys.executable, "-m", "idlewick", "top", *args], capture_output=True,
                          text=True, timeout=SUBPROCESS_TIMEOUT_S, check=False,
                          env={**os.environ, "COLUMNS": "80"})


def test_top_once_prints_one_plain_table():
    done = top("--once", "--interval", "0.2")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # 80 columns are too few for the long headers.
    assert lines[0].split() == " ".join(SHORT_HEADERS).split()
    assert [line.split()[0] for line in lines[1:]] == list(DEVICES)
    assert all(line.split()[1:3] == ["yes", "no"] for line in lines[1:])
    assert all(len(line) <= 80 for line in lines)
    assert "\x1b[" not in done.stdout


def test_top_off_a_terminal_prints_a_table_per_refresh_and_counts_its_load():
    done = top("--interval", "0.3", "--duration", "1.2", "--load", "500")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # Each refresh: its time, the header, a row per device.
    assert len(lines) >= 2 * 5 and len(lines) % 5 == 0
    assert all(re.fullmatch(r"\d\d:\d\d:\d\d", line) for line in lines[::5])
    assert all(len(line) <= 80 for line in lines)
    rows = [line.split() for line in lines if line.split()[0] in DEVICES]
    assert len(rows) >= 3 * 2 and "\x1b[" not in done.stdout
    # The last refresh: the fed tasks were completed, every one of them on some device.
    # (Cells counted from the left: a paused device's reason adds words at the end.)
    last = rows[-3:]
    assert [row[0] for row in last] == list(DEVICES)
    completed_at = COLUMNS.index("completed")
    assert sum(int(row[completed_at].replace(",", "")) for row in last) > 0


def test_unknown_command_is_refused():
    done = subprocess.run([sys.executable, "-m", "idlewick", "bottom"], capture_output=True,
                          text=True, timeout=SUBPROCESS_TIMEOUT_S, check=False)
    assert done.returncode == 2 and "top" in done.stderr and "Traceback" not in done.stderr


def record(name: str, completed: int, failed: int) -> DeviceTelemetry:
    return DeviceTelemetry(name, True, False, 0.0, 0, 1.0, completed, failed)


def test_view_rate_is_finished_tasks_per_second_between_snapshots():
    view = TelemetryView()
    view.update({"cpu": record("cpu", 10, 0), "igpu": record("igpu", 0, 0)}, now=100.0)
    assert view.rates["cpu"] == 0.0  # one snapshot: no rate yet
    view.update({"cpu": record("cpu", 40, 10), "igpu": record("igpu", 0, 0)}, now=100.5)
    assert view.rates == {"cpu": 80.0, "igpu": 0.0}
    assert view.lines(width=200)[0].split()[:1] == [COLUMNS[0]]
    assert view.lines()[1].split()[COLUMNS.index("tasks/s")] == "80"


# --- fitting the terminal ------------------------------------------------------------

OWNER_BUSY = "owner busy: 87 % processor use by other programs"
EVERY_REASON = (f"{OWNER_BUSY}; user active: background work keeps off the GPUs meanwhile; "
                "paused by hand")
INDENT = "   "  # as the demo prints the table


def view_of(large: bool, reason: str) -> TelemetryView:
    """cpu and dgpu paused for `reason`, igpu degraded; the figures of a
    long-running busy scheduler (`large`) or of a fresh one."""
    def device(name: str, completed: int) -> DeviceTelemetry:
        paused = name != "igpu" and bool(reason)
        if not large:
            return DeviceTelemetry(name, True, name == "igpu", 3.0, 0, 0.01, completed, 0,
                                   paused=paused, pause_reason=reason if paused else "",
                                   pauses=int(paused))
        return DeviceTelemetry(name, True, name == "igpu", 100.0, 12_345, 12_345.6, completed,
                               12_345, paused=paused, pause_reason=reason if paused else "",
                               pauses=123, held=1_234)

    view = TelemetryView()
    view.update({name: device(name, 0) for name in DEVICES}, now=10.0)
    view.update({name: device(name, 1_234_567 if large else 42) for name in DEVICES}, now=110.0)
    return view


def rendered(view: TelemetryView, width: int) -> list[str]:
    console = Console(width=width, record=True, file=io.StringIO())
    console.print(view.table("idlewick top (Ctrl-C to quit)"))
    return console.export_text().splitlines()


FITS = [(large, reason) for large in (False, True) for reason in ("", OWNER_BUSY, EVERY_REASON)]


@pytest.mark.parametrize(("large", "reason"), FITS,
                         ids=[f"{'large' if large else 'small'}-{len(reason)}"
                              for large, reason in FITS])
def test_the_table_fits_80_columns_with_every_figure_whole(large, reason):
    view = view_of(large, reason)
    rows = {row[0]: row for row in view.rows()}
    if large:
        assert [rows["cpu"][COLUMNS.index(name)] for name in ("completed", "latency ms")] \
            == ["1,234,567", "12345.60"]
    shown = {
        "rich": rendered(view, 80),
        "plain": view.lines(width=80),
        "indented": view.lines(INDENT, width=80 + len(INDENT)),
    }
    assert all(line.startswith(INDENT) for line in shown["indented"])
    shown["indented"] = [line.removeprefix(INDENT) for line in shown["indented"]]
    for form, lines in shown.items():
        assert all(len(line) <= 80 for line in lines), (form, lines)
        # Every header but the reason's (which may be cut) in its short form.
        header = next(line for line in lines if line.startswith(SHORT_HEADERS[0]))
        assert header.split()[:13] == " ".join(SHORT_HEADERS[:-1]).split(), (form, header)
        # Each device's twelve figures in order, each one whole.
        for name, row in rows.items():
            cells = next(line for line in lines if line.startswith(name)).split()
            assert cells[:len(row) - 1] == list(row[:-1]), (form, cells)


def test_a_reason_that_does_not_fit_is_cut_in_plain_lines_and_wrapped_in_rich():
    view = view_of(False, OWNER_BUSY)
    cpu = next(line for line in view.lines(width=80) if line.startswith("cpu"))
    assert len(cpu) == 80 and cpu.endswith("…")
    assert OWNER_BUSY.startswith(cpu[cpu.index("owner"):-1])
    # rich has room to wrap it: every word is there, on the lines below.
    words = " ".join(rendered(view, 80)).split()
    assert all(word in words for word in OWNER_BUSY.split())


@pytest.mark.parametrize("large", [False, True], ids=["small", "large"])
def test_a_wide_terminal_gets_the_long_headers_and_whole_reasons(large):
    view = view_of(large, OWNER_BUSY)
    for lines in (rendered(view, 200), view.lines(width=200)):
        header = next(line for line in lines if line.startswith(COLUMNS[0]))
        assert header.split() == " ".join(COLUMNS).split()
        assert next(line for line in lines if line.startswith("cpu")).rstrip() \
            .endswith(OWNER_BUSY)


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
