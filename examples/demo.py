"""idlewick in a few seconds: the scheduler doing its whole job.

    python examples/demo.py        (or `make demo`, which installs first)

What it shows, in order:
  1. a chat session: its first turn goes where routing sends it, later turns
     stay on that device (``Scheduler.session()``);
  2. a batch of embedding tasks whose numpy arrays enter without a copy, as
     the zero-copy probe of the native module proves;
  3. a mixed workload of text, embedding and image tasks as futures, with
     live per-device telemetry (the table of ``python -m idlewick top``) and
     a progress bar, then the same through asyncio's ``await run()``;
  4. a forced backend failure: the device turns degraded, routing avoids it,
     the chat session moves and says so, and debug_mark_degraded puts the
     device back into service;
  5. owner first: a program of the owner's keeps a processor busy, the
     owner policy pauses background work on the cpu device (a held future
     says why in ``held_reason``) while text generation goes on, and the
     work runs once the owner is quiet again (or, on a machine that other
     programs keep busy, is cancelled);
  6. the same over HTTP: ``python -m idlewick serve`` (echo backends, a
     process of its own on 127.0.0.1) answers a chat, a streamed chat and
     embeddings as any OpenAI client would ask for them;
  7. a summary: tasks per device, failures, throughput, round-trip latency.

Steps 1 to 4 run on a scheduler without an owner policy, so that what they
show does not depend on how busy the machine is; step 5 has a scheduler
with the policy to itself. Every result is checked against what was sent.
The demo exits with status 1 if anything it shows turns out wrong, and 2 if
the package is not installed. On a terminal the telemetry is redrawn in
place (with rich, from the ``cli`` extra); otherwise it prints lines.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import importlib.util
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import urllib.request
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, TextIO

import numpy as np
import numpy.typing as npt

try:
    import _idlewick_core
    import idlewick
    from idlewick.top import TelemetryView, rich_available
except ImportError as error:
    sys.stderr.write(f"cannot import idlewick ({error}).\n"
                     "Install it first: `pip install .` in the repository, or `make demo`.\n")
    sys.exit(2)

if TYPE_CHECKING:
    from rich.live import Live

DEVICES = ("cpu", "igpu", "dgpu")
FORCED_FAILURE_MESSAGE = "MockBackend: forced failure for testing"
WAIT_S = 10.0  # generous: a shared machine may stall a worker for a while

# Mixed workload: WAVES waves of WAVE_SIZE tasks; each wave is submitted in
# one go (so the queues fill) and then collected, with a few one-at-a-time
# round trips in between.
WAVES = 20
WAVE_SIZE = 10_000
PINGS_PER_WAVE = 5
EMBEDDING_DIM = 64

Task = tuple[str, str, "npt.NDArray[np.float32] | None"]


class Checks:
    """Collects what turned out wrong instead of stopping at the first one."""

    def __init__(self) -> None:
        self.passed = 0
        self.problems: list[str] = []

    def expect(self, condition: bool, what: str) -> bool:
        if condition:
            self.passed += 1
        else:
            self.problems.append(what)
            print(f"  !! WRONG: {what}")
        return condition


class Stats:
    """What the summary reports about the tasks this demo collected."""

    def __init__(self) -> None:
        self.collected = 0
        self.failed = 0
        self.round_trips_ms: list[float] = []  # one task submitted, then waited for, alone
        self.workload_tasks = 0
        self.workload_seconds = 0.0

    def count(self, result: idlewick.Result) -> idlewick.Result:
        self.collected += 1
        self.failed += not result.ok
        return result


class Screen:
    """Prints lines, and a live area: the progress and telemetry table.

    On a terminal with rich the live area is redrawn in place; otherwise
    `live` prints the frame's lines only when asked to keep them, so logs
    get a few plain lines instead of escape codes.
    """

    def __init__(self, stream: TextIO = sys.stdout) -> None:
        self.stream = stream
        self.rich = stream.isatty() and rich_available()
        self._live: Live | None = None

    def say(self, text: str = "") -> None:
        if self._live is not None:
            self._live.console.print(text, highlight=False)
        else:
            self.stream.write(text + "\n")
            self.stream.flush()

    def live(self, view: TelemetryView, progress: str, keep: bool) -> None:
        if self.rich:
            from rich.console import Console, Group
            from rich.live import Live
            from rich.text import Text

            frame = Group(Text(progress), view.table())
            if self._live is None:
                self._live = Live(frame, console=Console(file=self.stream), auto_refresh=False)
                self._live.start()
            self._live.update(frame, refresh=True)
        elif keep:
            for line in [progress] + view.lines(indent="   "):
                self.say(line)

    def end_live(self) -> None:
        """Leaves the last frame on screen; the next frame starts a new area."""
        if self._live is not None:
            self._live.stop()
            self._live = None


def progress_line(done: int, total: int, started: float, width: int = 32) -> str:
    fraction = done / total if total else 1.0
    filled = int(width * fraction)
    seconds = time.perf_counter() - started
    rate = f"  {done / seconds:,.0f} tasks/s" if done and seconds > 0 else ""
    return f"   [{'#' * filled}{'.' * (width - filled)}] {fraction:4.0%}  {done:,}/{total:,} tasks{rate}"


def counts(telemetry: Mapping[str, idlewick.DeviceTelemetry]) -> dict[str, int]:
    """Tasks each device has finished so far, failed ones included."""
    return {name: telemetry[name].completed_count + telemetry[name].failed_count for name in DEVICES}


def ran_on(before: Mapping[str, int], after: Mapping[str, int]) -> list[str]:
    """Devices whose finished count grew between two snapshots."""
    return [name for name in DEVICES if after[name] > before[name]]


def collect(future: concurrent.futures.Future[idlewick.Result], stats: Stats) -> idlewick.Result:
    return stats.count(future.result(WAIT_S))


def timed_round_trip(stats: Stats, submit: Callable[[], concurrent.futures.Future[idlewick.Result]]
                     ) -> idlewick.Result:
    """Runs one task alone; returns its result and records the round trip."""
    started = time.perf_counter()
    result = collect(submit(), stats)
    stats.round_trips_ms.append((time.perf_counter() - started) * 1e3)
    return result


def echoed_text(result: idlewick.Result, text: str) -> bool:
    return result.ok and result.text_output == text


def echoed_array(result: idlewick.Result, array: npt.NDArray[np.float32]) -> bool:
    out = result.numeric_output
    return (result.ok and out is not None and out.dtype == np.float32
            and np.array_equal(out, array.ravel()) and not np.shares_memory(out, array))


# --- 1. chat session --------------------------------------------------------

CHAT_TURNS = (
    "Hello! Where am I running?",
    "Summarise idle compute in one sentence.",
    "Now say it in French.",
    "Thanks, that is all.",
)


def chat_session(s: idlewick.Scheduler, chat: idlewick.Session, screen: Screen, checks: Checks,
                 stats: Stats) -> None:
    screen.say("1. Chat session: the first turn goes where routing sends it, later turns stay there")
    for number, text in enumerate(CHAT_TURNS, start=1):
        routing_now = s.select_device("text_generation")
        before = counts(s.telemetry())
        result = timed_round_trip(stats, lambda: chat.submit("text_generation", text))
        devices = ran_on(before, counts(s.telemetry()))
        checks.expect(echoed_text(result, text), f"chat turn {number} did not echo its text")
        checks.expect(devices == [chat.device], f"chat turn {number} ran on {devices}, not on {chat.device}")
        note = "routing's pick" if number == 1 else f"kept; routing alone would pick {routing_now}"
        screen.say(f"   turn {number} ran on {','.join(devices) or '?':<4} {stats.round_trips_ms[-1]:5.2f} ms  "
                   f"echo {result.text_output!r:<42} ({note})")
    checks.expect(chat.moves == [], f"the session moved without cause: {chat.moves}")
    screen.say(f"   session.device = {chat.device!r}, session.moves = {chat.moves}")
    screen.say()


# --- 2. embeddings with numpy payloads -----------------------------------------

def embedding_batch(s: idlewick.Scheduler, screen: Screen, checks: Checks, stats: Stats,
                    count: int = 64, dim: int = 384) -> None:
    screen.say(f"2. Embeddings: {count} numpy float32 vectors of {dim} values, submitted without a copy")
    core: _idlewick_core.Scheduler = s.core  # the zero-copy probes live on the native module
    rng = np.random.default_rng(2024)
    vectors = [rng.standard_normal(dim, dtype=np.float32) for _ in range(count)]
    probes_before = core.debug_zero_copy_enqueue_count()
    own_memory = 0
    futures = []
    for vector in vectors:
        futures.append(s.submit("embedding", "", vector))
        own_memory += core.debug_last_numeric_input_ptr() == vector.__array_interface__["data"][0]
    probes = core.debug_zero_copy_enqueue_count() - probes_before
    intact = sum(echoed_array(collect(future, stats), vector) for future, vector in zip(futures, vectors))
    address = vectors[-1].__array_interface__["data"][0]
    checks.expect(probes == count, f"zero-copy count rose by {probes}, not {count}")
    checks.expect(own_memory == count, f"only {own_memory}/{count} submits stored the array's own address")
    checks.expect(intact == count, f"only {intact}/{count} embedding echoes matched their vectors")
    screen.say(f"   debug_zero_copy_enqueue_count() rose by {probes}; debug_last_numeric_input_ptr() "
               f"matched arr.__array_interface__['data'][0] for {own_memory}/{count} (last: {address:#x})")
    screen.say(f"   {intact}/{count} echoes equal their vectors, each in fresh memory of its own")

    # Borrowed, not copied: a write made after the submit (while the task is
    # held back) shows in the echo.
    core.stop()
    vector = np.zeros(4, dtype=np.float32)
    future = s.submit("embedding", "", vector)
    vector[0] = 42.0
    core.start()
    out = collect(future, stats).numeric_output
    seen = float(out[0]) if out is not None else None
    checks.expect(seen == 42.0, f"a write after the submit was not seen by the echo (got {seen})")
    # A float64 array has to be converted, so the task holds numpy's copy.
    doubles = np.arange(4, dtype=np.float64)
    future = s.submit("embedding", "", doubles)
    copied = core.debug_last_numeric_input_ptr() != doubles.__array_interface__["data"][0]
    checks.expect(copied, "a float64 array was stored at its own address although it needs converting")
    checks.expect(echoed_array(collect(future, stats), doubles.astype(np.float32)),
                  "the float64 payload did not echo")
    screen.say(f"   writing arr[0] = 42 after submit -> echo shows {seen}: the task read the caller's memory")
    screen.say(f"   a float64 array is converted first, so its task holds a copy (address differs: {copied})")
    screen.say()


# --- 3. mixed workload with live telemetry ---------------------------------------

def build_wave(rng: np.random.Generator, size: int) -> list[Task]:
    """One wave's tasks as (kind, text, array or None); 70/20/10 text/embedding/image."""
    embeddings = rng.standard_normal((size // 5, EMBEDDING_DIM), dtype=np.float32)
    tasks: list[Task] = []
    for i in range(size):
        if i % 10 < 7:
            tasks.append(("text_generation", f"prompt {i}", None))
        elif i % 10 < 9:
            tasks.append(("embedding", "", embeddings[len(tasks) % len(embeddings)]))
        else:
            tasks.append(("image_generation", f"a lighthouse at dusk, seed {i}", None))
    return tasks


def result_matches(result: idlewick.Result, text: str, array: npt.NDArray[np.float32] | None) -> bool:
    if not echoed_text(result, text):
        return False
    if array is None:
        return result.numeric_output is None
    return result.numeric_output is not None and np.array_equal(result.numeric_output, array)


def run_waves(s: idlewick.Scheduler, screen: Screen, checks: Checks, stats: Stats, waves: int,
              wave_size: int, title: str, fifths: bool = True) -> int:
    """Submits and collects `waves` waves, drawing telemetry as they run.

    Returns the number of tasks collected. Off a terminal the first and last
    frames are printed whole and, with `fifths`, the progress line at every
    fifth of the run in between.
    """
    rng = np.random.default_rng(7)
    total = waves * wave_size
    done = wrong = 0
    view = TelemetryView()
    started = last_draw = time.perf_counter()
    next_fifth = 1 if fifths else 5  # the fifth whose progress line is printed next

    def draw(force: bool = False) -> None:
        nonlocal last_draw, next_fifth
        now = time.perf_counter()
        milestone = next_fifth < 5 and done * 5 >= next_fifth * total
        if not (force or milestone) and now - last_draw < 0.1:
            return
        last_draw = now
        while next_fifth < 5 and done * 5 >= next_fifth * total:
            next_fifth += 1
        view.update(s.telemetry())
        progress = progress_line(done, total, started)
        if force or not milestone:
            screen.live(view, progress, keep=force)
        else:
            screen.live(view, progress, keep=False)
            if not screen.rich:
                screen.say(progress)

    screen.say(f"   {title}")
    for _ in range(waves):
        tasks = build_wave(rng, wave_size)
        futures = [s.submit(kind, text, array) for kind, text, array in tasks]
        draw(force=done == 0)  # the queues are fullest right now
        for start in range(0, wave_size, 2_000):
            chunk = zip(futures[start:start + 2_000], tasks[start:start + 2_000])
            for future, (_, text, array) in chunk:
                wrong += not result_matches(collect(future, stats), text, array)
            done += min(2_000, wave_size - start)
            draw()
        for i in range(PINGS_PER_WAVE):
            ping = f"ping {i}"
            wrong += not echoed_text(
                timed_round_trip(stats, lambda: s.submit("text_generation", ping)), ping)
    draw(force=True)
    screen.end_live()
    checks.expect(wrong == 0, f"{wrong} workload results did not echo their payloads")
    return total


async def gather_awaits(s: idlewick.Scheduler, texts: Sequence[str]) -> list[idlewick.Result]:
    return await asyncio.gather(*(s.run("text_generation", text) for text in texts))


def mixed_workload(s: idlewick.Scheduler, screen: Screen, checks: Checks, stats: Stats) -> None:
    total = WAVES * WAVE_SIZE
    screen.say(f"3. Mixed workload: {total:,} tasks (70% text, 20% embedding, 10% image) in {WAVES} waves")
    started = time.perf_counter()
    stats.workload_tasks = run_waves(s, screen, checks, stats, WAVES, WAVE_SIZE,
                                     "futures, routed by live utilization, backlog and latency")
    stats.workload_seconds = time.perf_counter() - started
    texts = [f"await {i}" for i in range(WAVE_SIZE)]
    started = time.perf_counter()
    results = asyncio.run(gather_awaits(s, texts))
    seconds = time.perf_counter() - started
    for result in results:
        stats.count(result)
    matched = sum(echoed_text(r, text) for r, text in zip(results, texts))
    checks.expect(matched == len(texts), f"only {matched}/{len(texts)} awaited results echoed their text")
    screen.say(f"   asyncio: {len(texts):,} concurrent `await s.run(...)` in {seconds:.2f} s, "
               f"{matched:,} echoed, completed by the scheduler's one completer thread")
    screen.say()


# --- 4. forced failure and recovery ------------------------------------------

def failure_and_recovery(s: idlewick.Scheduler, chat: idlewick.Session, screen: Screen,
                         checks: Checks, stats: Stats) -> None:
    core = s.core
    victim = chat.device or s.select_device("text_generation")
    screen.say(f"4. Failure and recovery: the chat session's device {victim!r} is made to fail")
    core.debug_force_backend_failure(victim, True)
    payload = np.arange(8, dtype=np.float32)
    result = collect(s.submit("embedding", "doomed", payload, device=victim), stats)
    telemetry = s.telemetry()
    checks.expect(not result.ok and result.error_message == FORCED_FAILURE_MESSAGE
                  and result.numeric_output is None,
                  f"the task on the failing {victim} did not come back failed: {result}")
    checks.expect(telemetry[victim].degraded, f"{victim} is not degraded after its failure")
    screen.say(f"   a task pinned to {victim}: ok={result.ok} error={result.error_message!r}")
    try:
        result.raise_for_status()
    except idlewick.TaskFailed as failure:
        screen.say(f"   raise_for_status() -> TaskFailed: {failure}")
    screen.say(f"   telemetry: {victim} degraded={telemetry[victim].degraded}, "
               f"failed={telemetry[victim].failed_count}")

    text = "are you still there?"
    reply = timed_round_trip(stats, lambda: chat.submit("text_generation", text))
    checks.expect(echoed_text(reply, text), "the chat turn after the failure did not echo")
    checks.expect(chat.device != victim and len(chat.moves) == 1
                  and chat.moves[0] == idlewick.Move(victim, chat.device or "", "degraded"),
                  f"the session did not move visibly off {victim}: {chat.device}, {chat.moves}")
    screen.say(f"   the chat session moved: session.device = {chat.device!r}, "
               f"session.moves = {chat.moves}")

    frozen = counts(telemetry)[victim]
    picks = {s.select_device(kind) for kind in ("text_generation", "embedding", "image_generation")}
    routed = run_waves(s, screen, checks, stats, 3, 5_000, f"{victim} degraded: new work avoids it",
                       fifths=False)
    before = counts(s.telemetry())
    text = "pinned to a degraded device"
    result = collect(s.submit("text_generation", text, device=victim), stats)
    fallback = ran_on(before, counts(s.telemetry()))
    checks.expect(victim not in picks, f"select_device still picked {victim} while degraded")
    checks.expect(counts(s.telemetry())[victim] == frozen, f"{victim} received work while degraded")
    checks.expect(echoed_text(result, text) and victim not in fallback,
                  f"a task pinned to degraded {victim} did not fall back ({fallback})")
    screen.say(f"   {routed:,} routed tasks: none reached {victim}; select_device picked {sorted(picks)}")
    screen.say(f"   a task pinned to {victim} fell back to {','.join(fallback)} and succeeded")

    core.debug_force_backend_failure(victim, False)
    still = s.telemetry()[victim].degraded
    checks.expect(still, f"clearing the forced failure alone un-degraded {victim}")
    core.debug_mark_degraded(victim, False)
    recovered = not s.telemetry()[victim].degraded
    before = counts(s.telemetry())
    text = "welcome back"
    result = collect(s.submit("text_generation", text, device=victim), stats)
    devices = ran_on(before, counts(s.telemetry()))
    checks.expect(recovered, f"debug_mark_degraded({victim!r}, False) left it degraded")
    checks.expect(echoed_text(result, text) and devices == [victim],
                  f"after recovery a task pinned to {victim} ran on {devices}")
    screen.say(f"   debug_force_backend_failure({victim!r}, False): still degraded={still} "
               "(the fault is gone, the flag stays)")
    screen.say(f"   debug_mark_degraded({victim!r}, False): degraded={not recovered}; "
               f"a pinned task ran on {','.join(devices)}: ok={result.ok}")
    screen.say()


# --- 5. owner first ----------------------------------------------------------------

# The policy's defaults, but back to work half a second after the owner
# goes quiet instead of three.
OWNER_POLICY = idlewick.OwnerPolicy(resume_after_s=0.5)
CPUS = os.cpu_count() or 1
HOLD_S = 0.5  # how long the held embedding is watched not finishing
RESUME_S = 5.0  # how long the demo waits for the owner to go quiet


def wait_for(condition: Callable[[], bool], timeout_s: float) -> bool:
    """Looks at `condition` every 50 ms until it holds or `timeout_s` passes."""
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def owner_first(screen: Screen, checks: Checks) -> None:
    screen.say("5. Owner first: background work steps aside while the owner's programs "
               "keep the processor busy")
    with idlewick.Scheduler(owner_policy=OWNER_POLICY) as s:
        # The owner's programs: enough processes, each keeping a processor
        # busy, to take more than the policy's share of the machine.
        count = min(CPUS, int(CPUS * OWNER_POLICY.suspend_above_pct / 100) + 1)
        owner = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                 for _ in range(count)]
        try:
            paused = wait_for(lambda: s.telemetry()["cpu"].paused, WAIT_S)
            checks.expect(paused, "the cpu device did not pause while the owner was busy")
            screen.say(f"   {count} program(s) of the owner's spin on {count} of {CPUS} processors: "
                       f"cpu paused={paused}, reason {s.telemetry()['cpu'].pause_reason!r}")
            held = s.submit("embedding", "background", device="cpu")
            text = s.submit("text_generation", "interactive", device="cpu").result(WAIT_S)
            done, _ = concurrent.futures.wait([held], timeout=HOLD_S)
            reason = held.held_reason
            checks.expect(not done and reason is not None and reason.startswith("owner busy"),
                          f"the embedding on the paused cpu was not held (done={bool(done)}, "
                          f"held_reason={reason!r})")
            checks.expect(echoed_text(text, "interactive") and text.device == "cpu",
                          f"text generation on the paused cpu did not go on: {text}")
            screen.say(f"   an embedding pinned to cpu waits: held_reason = {reason!r}")
            screen.say(f"   a text generation on cpu ran meanwhile: {text.text_output!r} "
                       "(someone waits for it, so it is never held)")
        finally:
            for program in owner:
                program.kill()
            for program in owner:
                program.wait(WAIT_S)
        started = time.perf_counter()
        if wait_for(held.done, RESUME_S):
            result = held.result(0)
            checks.expect(echoed_text(result, "background") and result.device == "cpu",
                          f"the held embedding came back wrong: {result}")
            screen.say(f"   the owner's programs ended: cpu resumed {time.perf_counter() - started:.1f} s "
                       f"later and the embedding ran (ok={result.ok})")
        else:
            # Other programs keep the machine busy: the policy holds the work
            # for as long as they do. A resume by hand lifts that pause until
            # the owner's load next crosses the threshold.
            why = held.held_reason
            s.resume("cpu")
            result = held.result(WAIT_S)
            checks.expect(echoed_text(result, "background") and result.device == "cpu",
                          f"the held embedding came back wrong after resume(): {result}")
            screen.say(f"   other programs still keep the processor busy ({why}): "
                       f"s.resume('cpu') lifts the pause until their load next crosses the "
                       f"threshold, and the embedding ran (ok={result.ok})")
    screen.say()


# --- 6. the HTTP server ---------------------------------------------------------

def post(url: str, body: dict[str, object]) -> bytes:
    request = urllib.request.Request(url, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT_S) as response:
        data: bytes = response.read()
        return data


def http_server(screen: Screen, checks: Checks) -> None:
    screen.say("6. The same over HTTP: idlewick serve")
    if importlib.util.find_spec("uvicorn") is None:
        screen.say("   skipped: the serve extra is not installed (pip install '.[serve]')")
        screen.say()
        return
    server = subprocess.Popen([sys.executable, "-m", "idlewick", "serve", "--port", "0", "--quiet"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        match = re.search(r"http://\S+", server.stdout.readline())
        if not checks.expect(match is not None, "idlewick serve did not start") or match is None:
            return
        url = match.group(0)
        screen.say(f"   listening on {url} (a process of its own, with its own scheduler)")
        messages = [{"role": "user", "content": "Hello over HTTP"}]
        answer = json.loads(post(url + "/v1/chat/completions", {"model": "echo", "messages": messages}))
        text = answer["choices"][0]["message"]["content"]
        checks.expect(text == "user: Hello over HTTP\nassistant: ", f"chat answered {text!r}")
        screen.say(f"   POST /v1/chat/completions          -> {text!r}")
        events = post(url + "/v1/chat/completions",
                      {"model": "echo", "messages": messages, "stream": True}).decode().split("\n\n")
        pieces = [json.loads(e[6:])["choices"][0]["delta"].get("content", "")
                  for e in events if e.startswith("data: {")]
        checks.expect("".join(pieces) == text and events[-2] == "data: [DONE]",
                      "the streamed chat did not join to the plain answer")
        screen.say(f"   the same with \"stream\": true       -> {len(events) - 1} server-sent events, "
                   f"joined to the same answer, then data: [DONE]")
        vectors = json.loads(post(url + "/v1/embeddings", {"model": "echo", "input": ["ab", "c"]}))
        got = [item["embedding"] for item in vectors["data"]]
        checks.expect(got == [[97.0, 98.0], [99.0]], f"embeddings answered {got}")
        screen.say(f"   POST /v1/embeddings [\"ab\", \"c\"]    -> {got} (echo: the bytes, in order)")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            code = server.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            server.kill()
            code = server.wait(WAIT_S)
        for stream in (server.stdout, server.stderr):
            if stream is not None:
                stream.close()
    checks.expect(code == 0, f"idlewick serve exited with status {code} after SIGTERM")
    screen.say("   SIGTERM: stopped cleanly. Any openai client works the same: see docs/USAGE.md")
    screen.say()


# --- 7. summary ---------------------------------------------------------------

def summary(s: idlewick.Scheduler, screen: Screen, checks: Checks, stats: Stats, elapsed: float) -> None:
    telemetry = s.telemetry()
    finished = counts(telemetry)
    failed = {name: telemetry[name].failed_count for name in DEVICES}
    screen.say("7. Summary")
    view = TelemetryView()
    view.update(telemetry)
    for line in view.lines(indent="   "):
        screen.say(line)
    per_device = "   ".join(f"{name} {finished[name]:,} ({failed[name]} failed)" for name in DEVICES)
    screen.say(f"   tasks per device   {per_device}")
    screen.say(f"   failures           {sum(failed.values())} (the one forced in step 4)")
    rate = stats.workload_tasks / stats.workload_seconds if stats.workload_seconds else 0.0
    screen.say(f"   throughput         {stats.workload_tasks:,} tasks in {stats.workload_seconds:.2f} s = "
               f"{rate:,.0f} tasks/s (submit, collect and check from one Python thread)")
    trips = stats.round_trips_ms
    screen.say(f"   round trip         median {statistics.median(trips):.3f} ms over {len(trips)} tasks "
               f"sent one at a time (max {max(trips):.3f} ms)")
    checks.expect(sum(finished.values()) == stats.collected,
                  f"devices finished {sum(finished.values()):,} tasks but {stats.collected:,} were collected")
    checks.expect(sum(failed.values()) == stats.failed == 1,
                  f"{sum(failed.values())} failures counted, {stats.failed} failed results, 1 expected")
    checks.expect(all(telemetry[name].queue_depth == 0 for name in DEVICES), "tasks left queued")
    checks.expect(s.pending_count == 0, f"{s.pending_count} futures left unresolved")
    verdict = "all checks passed" if not checks.problems else f"{len(checks.problems)} checks FAILED"
    screen.say(f"   {stats.collected:,} results collected in {elapsed:.1f} s; {checks.passed} checks passed; "
               f"{verdict}")


def main() -> int:
    screen = Screen()
    checks = Checks()
    stats = Stats()
    started = time.perf_counter()
    screen.say(f"idlewick demo: _idlewick_core {_idlewick_core.version()}, "
               f"real backends: {_idlewick_core.has_real_backends()} (every device echoes its payload)")
    # No owner policy here: steps 1 to 4 show what they show on any machine,
    # however busy; step 5 shows the policy with a scheduler of its own.
    with idlewick.Scheduler(owner_policy=None) as s:
        checks.expect(s.running, "the scheduler did not start")
        screen.say("   started: one worker per device (cpu, igpu, dgpu), a utilization poller "
                   "and one completer thread for every future and await")
        screen.say()
        chat = s.session()
        try:
            chat_session(s, chat, screen, checks, stats)
            embedding_batch(s, screen, checks, stats)
            mixed_workload(s, screen, checks, stats)
            failure_and_recovery(s, chat, screen, checks, stats)
            owner_first(screen, checks)
            http_server(screen, checks)
            summary(s, screen, checks, stats, time.perf_counter() - started)
        finally:
            screen.end_live()
    if checks.problems:
        screen.say("\nWhat went wrong:")
        for problem in checks.problems:
            screen.say(f"  - {problem}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
