"""A live per-device view of a scheduler: ``idlewick top``.

    idlewick top [--once] [--interval S] [--duration S] [--load N]

The table (registered, degraded, paused, utilization, queue, the futures a
pause holds there, latency, completed, failed, tasks/s, pauses so far and
why the device is paused) is redrawn in place with rich on a terminal; off
a terminal, or without rich (``pip install ".[cli]"`` in the clone), each
refresh prints plain lines. ``--once`` prints one snapshot. A scheduler
lives in one process, so ``top`` watches one it starts itself; ``--load N``
feeds it N echo tasks per second so that there is something to watch.

The table fits the terminal's width (80 columns off a terminal, unless
COLUMNS says otherwise): narrower than the long headers, it shows short
ones (SHORT_HEADERS), and a pause reason that still does not fit wraps (rich)
or is cut (plain lines). Figures are always shown whole.

The rendering (``TelemetryView``) is what the demo uses too.
"""

from __future__ import annotations

import argparse
import dataclasses
import shutil
import sys
import threading
import time
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, TextIO

from idlewick._cli_args import number
from idlewick._telemetry import DEVICES, KINDS, DeviceTelemetry

if TYPE_CHECKING:
    from rich.console import Console, ConsoleOptions, RenderableType, RenderResult

    from idlewick._scheduler import Scheduler

COLUMNS = ("device", "registered", "degraded", "paused", "util %", "queue", "held",
           "latency ms", "completed", "failed", "tasks/s", "pauses", "reason")
# The same columns under short headers, for a terminal too narrow for the
# long ones (80 columns): headers give way, figures never do.
SHORT_HEADERS = ("dev", "reg", "degr", "paus", "util%", "q", "held", "lat ms", "done", "fail",
                 "t/s", "#paus", "reason")
# Text columns read from the left; the figures line up on the right.
_LEFT = frozenset((0, len(COLUMNS) - 1))
# Tried in order, (headers, spaces between columns): the first that leaves
# the reasons room enough is used; when none does, the last, the most compact.
_LAYOUTS = ((COLUMNS, 2), (SHORT_HEADERS, 2), (SHORT_HEADERS, 1))
# The narrowest reason column that rich wraps rather than cuts.
_WRAP_REASON_FROM = 16


@dataclasses.dataclass(frozen=True)
class _Layout:
    headers: tuple[str, ...]
    gap: int
    widths: tuple[int, ...]  # of every column but the reason
    reason: int  # the reason's width: what the figures leave of the line, at least 1


def _layout(rows: Sequence[tuple[str, ...]], width: int) -> _Layout:
    """How the table fits `width` columns: the headers, the gap and each
    column's width. Every figure keeps its width; only the reason, the last
    column, is cut (or wrapped, in rich) when nothing else is left to give."""
    chosen = None
    for headers, gap in _LAYOUTS:
        widths = tuple(max([len(header), *(len(row[index]) for row in rows)])
                       for index, header in enumerate(headers[:-1]))
        left = width - sum(widths) - gap * len(widths)
        reason = max([len(headers[-1]), *(len(row[-1]) for row in rows)])
        chosen = _Layout(headers, gap, widths, max(1, min(reason, left)))
        if reason <= left:
            break
    assert chosen is not None
    return chosen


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

    def lines(self, indent: str = "", width: int = 80) -> list[str]:
        """The table as fixed-width plain text, header first, one line per
        device: `width` columns, `indent` included (a reason that does not
        fit ends in "…")."""
        rows = self.rows()
        layout = _layout(rows, width - len(indent))
        space = " " * layout.gap

        def line(cells: Sequence[str]) -> str:
            *figures, reason = cells
            if len(reason) > layout.reason:
                reason = reason[:layout.reason - 1] + "…"
            text = space.join([*(f"{cell:<{size}}" if index in _LEFT else f"{cell:>{size}}"
                                 for index, (cell, size)
                                 in enumerate(zip(figures, layout.widths, strict=True))),
                               reason])
            return f"{indent}{text}".rstrip()

        return [line(layout.headers)] + [line(row) for row in rows]

    def table(self, title: str | None = None) -> RenderableType:
        """The table as a rich renderable (needs rich), laid out for the
        width it is drawn in: a reason too long for it wraps."""
        return _RichTable(self, title)


class _RichTable:
    """Builds the rich table when it is drawn, once the width is known."""

    def __init__(self, view: TelemetryView, title: str | None) -> None:
        self._view = view
        self._title = title

    def __rich_console__(self, console: Console, options: ConsoleOptions) -> RenderResult:
        from rich import box
        from rich.table import Table

        rows = self._view.rows()
        layout = _layout(rows, options.max_width)
        table = Table(title=self._title, title_justify="left", box=box.SIMPLE_HEAD,
                      show_edge=False, pad_edge=False, padding=(0, layout.gap - 1, 0, 0))
        for index, header in enumerate(layout.headers[:-1]):
            table.add_column(header, justify="left" if index in _LEFT else "right",
                             width=layout.widths[index], no_wrap=True)
        # A reason wraps where the column is wide enough to read it in a few
        # lines; in a sliver of a column it would run down the screen letter
        # by letter, so there it is cut instead.
        wraps = layout.reason >= _WRAP_REASON_FROM
        table.add_column(layout.headers[-1], width=layout.reason, no_wrap=not wraps,
                         overflow="fold" if wraps else "ellipsis")
        for row in rows:
            style = "bold red" if row[2] == "YES" else "yellow" if row[3] == "yes" else None
            table.add_row(*row, style=style)
        yield table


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
            stream.write("\n".join(view.lines(width=_plain_width())) + "\n")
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
        # The time on a line of its own: in front of every row it would take
        # columns that large figures need.
        stream.write("\n".join([time.strftime("%H:%M:%S"), *view.lines(width=_plain_width())])
                     + "\n")
        stream.flush()


def _plain_width() -> int:
    # COLUMNS, or the terminal's width, or 80 when there is no terminal.
    return shutil.get_terminal_size().columns


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="idlewick top",
                                description="Live per-device view of an idlewick scheduler.")
    p.add_argument("--once", action="store_true", help="print one snapshot and exit")
    # A refresh more than a day apart is a mistake in the figure.
    p.add_argument("--interval", type=number(0, 86_400, above=True), default=1.0, metavar="S",
                   help="seconds between refreshes (default 1)")
    p.add_argument("--duration", type=number(0, above=True), metavar="S",
                   help="stop after this many seconds (default: run until Ctrl-C)")
    # The feeder submits in 50 ms slices; beyond a million a second it
    # would spend the whole slice submitting and only measure itself.
    p.add_argument("--load", type=number(0, 1_000_000), default=0.0, metavar="N",
                   help="echo tasks per second to feed the scheduler (default 0)")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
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
            # The fed tasks were only there to be watched: waiting for them
            # would keep top open for as long as the owner policy holds the
            # background ones on a busy machine.
            scheduler.close(wait=False)
    return 0
