"""A live per-device view of a scheduler: ``python -m idlewick top``.

    python -m idlewick top [--once] [--interval S] [--duration S] [--load N]

The table (registered, degraded, paused, utilization, queue, the futures a
pause holds there, latency, completed, failed, tasks/s, pauses so far and
why the device is paused) is
redrawn in place with rich on a terminal; off a terminal,
or without rich (``pip install idlewick[cli]``), each refresh prints plain
lines. ``--once`` prints one snapshot. A scheduler lives in one process, so
``top`` watches one it starts itself; ``--load N`` feeds it N echo tasks per
second so that there is something to watch.

The rendering (``TelemetryView``) is what the demo uses too.
"""

from __future__ import annotations

import argparse
import sys
import threading
import time
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, TextIO

from idlewick._telemetry import DEVICES, KINDS, DeviceTelemetry

if TYPE_CHECKING:
    from rich.console import RenderableType

    from idlewick._scheduler import Scheduler

COLUMNS = ("device", "registered", "degraded", "paused", "util %", "queue", "held",
           "latency ms", "completed", "failed", "tasks/s", "pauses", "reason")
# Text columns read from the left; the figures line up on the right.
_LEFT = frozenset((0, len(COLUMNS) - 1))


class TelemetryView:
    """Turns successive telemetry snapshots into table rows with a tasks/s column.

    The rate is the growth of completed plus failed tasks between the last
    two snapshots, divided by the time between them.
    """

    def __init__(self) -> None:
        self._last: tuple[float, dict[str, int]] | None = None
        self.rates: dict[str, float] = dict.fromkeys(DEVICES, 0.0)
        self.snapshot: Mapping[str, DeviceTelemetry] = {}

    def update(self, snapshot: Mapping[str, DeviceTelemetry], now: float | None = None) -> None:
        now = time.monotonic() if now is None else now
        finished = {name: snapshot[name].completed_count + snapshot[name].failed_count
                    for name in snapshot}
        if self._last is not None and now > self._last[0]:
            elapsed = now - self._last[0]
            self.rates = {name: (finished[name] - self._last[1].get(name, 0)) / elapsed
                          for name in finished}
        self._last = (now, finished)
        self.snapshot = snapshot

    def rows(self) -> list[tuple[str, ...]]:
        rows: list[tuple[str, ...]] = []
        for name, d in self.snapshot.items():
            rows.append((
                name,
                "yes" if d.registered else "no",
                "YES" if d.degraded else "no",
                "yes" if d.paused else "no",
                f"{d.utilization_pct:.1f}",
                f"{d.queue_depth:,}",
                f"{d.held:,}",
                f"{d.historical_latency_ms:.2f}",
                f"{d.completed_count:,}",
                f"{d.failed_count:,}",
                f"{self.rates.get(name, 0.0):,.0f}",
                f"{d.pauses:,}",
                d.pause_reason,
            ))
        return rows

    def lines(self, indent: str = "") -> list[str]:
        """The table as fixed-width plain text, header first."""
        widths = [max(len(column), 8) for column in COLUMNS]
        for row in self.rows():
            widths = [max(width, len(cell)) for width, cell in zip(widths, row)]
        def line(cells: Sequence[str]) -> str:
            text = "  ".join(f"{cell:<{width}}" if index in _LEFT else f"{cell:>{width}}"
                             for index, (cell, width) in enumerate(zip(cells, widths)))
            return f"{indent}{text}".rstrip()
        return [line(COLUMNS)] + [line(row) for row in self.rows()]

    def table(self, title: str | None = None) -> RenderableType:
        """The table as a rich renderable (needs rich)."""
        from rich.table import Table

        table = Table(title=title, title_justify="left")
        for index, column in enumerate(COLUMNS):
            table.add_column(column, justify="left" if index in _LEFT else "right")
        for row in self.rows():
            style = "bold red" if row[2] == "YES" else "yellow" if row[3] == "yes" else None
            table.add_row(*row, style=style)
        return table


def rich_available() -> bool:
    try:
        import rich  # noqa: F401
    except ImportError:
        return False
    return True


class _Load:
    """Feeds the scheduler `rate` echo tasks per second, in every kind, until stopped."""

    def __init__(self, scheduler: Scheduler, rate: float) -> None:
        self._scheduler = scheduler
        self._rate = rate
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._feed, name="idlewick-top-load", daemon=True)

    def start(self) -> None:
        if self._rate > 0:
            self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()

    def _feed(self) -> None:
        tick = 0.05
        per_tick = max(1, round(self._rate * tick))
        sent = 0
        while not self._stop.wait(tick):
            for _ in range(per_tick):
                self._scheduler.submit(KINDS[sent % 3], f"load {sent}")
                sent += 1


def run_top(scheduler: Scheduler, *, once: bool, interval: float, duration: float | None,
            stream: TextIO) -> None:
    """Shows `scheduler` on `stream` until `duration` passes (or forever)."""
    view = TelemetryView()
    view.update(scheduler.telemetry())
    live_terminal = stream.isatty() and rich_available()
    if once:
        time.sleep(min(interval, 0.5))  # one interval, so that tasks/s means something
        view.update(scheduler.telemetry())
        if live_terminal:
            from rich.console import Console

            Console(file=stream).print(view.table())
        else:
            stream.write("\n".join(view.lines()) + "\n")
        return
    deadline = None if duration is None else time.monotonic() + duration
    if live_terminal:
        from rich.console import Console
        from rich.live import Live

        title = "idlewick top (Ctrl-C to quit)"
        with Live(view.table(title), console=Console(file=stream), auto_refresh=False) as live:
            while deadline is None or time.monotonic() < deadline:
                time.sleep(interval)
                view.update(scheduler.telemetry())
                live.update(view.table(title), refresh=True)
        return
    while deadline is None or time.monotonic() < deadline:
        time.sleep(interval)
        view.update(scheduler.telemetry())
        stamp = time.strftime("%H:%M:%S")
        stream.write("\n".join(f"{stamp} {line}" for line in view.lines()) + "\n")
        stream.flush()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m idlewick top",
                                     description="Live per-device view of an idlewick scheduler.")
    parser.add_argument("--once", action="store_true", help="print one snapshot and exit")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between refreshes")
    parser.add_argument("--duration", type=float, help="stop after this many seconds")
    parser.add_argument("--load", type=float, default=0.0,
                        help="echo tasks per second to feed the scheduler (default 0)")
    args = parser.parse_args(argv)
    if args.interval <= 0:
        parser.error("--interval must be positive")
    from idlewick._scheduler import Scheduler

    with Scheduler() as scheduler:
        load = _Load(scheduler, args.load)
        load.start()
        try:
            run_top(scheduler, once=args.once, interval=args.interval, duration=args.duration,
                    stream=sys.stdout)
        except KeyboardInterrupt:
            pass
        finally:
            load.stop()
    return 0
