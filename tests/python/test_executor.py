"""The Scheduler as a concurrent.futures.Executor is used: it starts with its
first task, maps, shuts down (waiting or not), and closes under ``async with``
without blocking the loop."""

from __future__ import annotations

import asyncio
import concurrent.futures
from collections.abc import Callable
from typing import Any

import pytest

import idlewick
from helpers import held, wait_until

WAIT_S = 20.0

# Every way of queueing work, each returning something to wait on.
ENTRIES: dict[str, Callable[[idlewick.Scheduler], Any]] = {
    "submit": lambda s: s.submit("embedding", "x").result(WAIT_S),
    "run": lambda s: asyncio.run(asyncio.wait_for(s.run("embedding", "x"), WAIT_S)),
    "stream": lambda s: s.stream("text_generation", "x").result(WAIT_S),
    "map": lambda s: list(s.map("embedding", ["x", "y"], timeout=WAIT_S))[-1],
    "session": lambda s: s.session().send("x").result(WAIT_S),
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_a_scheduler_serves_without_start_or_with(entry):
    s = idlewick.Scheduler(owner_policy=None)
    try:
        assert entry(s).ok
        assert s.running
    finally:
        s.close()
    assert not s.running


def test_a_server_over_a_scheduler_never_started_answers():
    httpx = pytest.importorskip("httpx2")
    from idlewick.serve import Server

    async def ask(s: idlewick.Scheduler) -> int:
        transport = httpx.ASGITransport(app=Server(s, access_log=None))
        async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1") as c:
            answer = await c.post("/v1/embeddings", json={"input": "hi"})
            return int(answer.status_code)

    s = idlewick.Scheduler(owner_policy=None)
    try:
        assert asyncio.run(asyncio.wait_for(ask(s), WAIT_S)) == 200
    finally:
        s.close()


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_a_closed_scheduler_refuses_work_at_once(entry):
    s = idlewick.Scheduler(owner_policy=None)
    s.close()
    with pytest.raises(idlewick.SchedulerClosed):
        entry(s)
    with pytest.raises(idlewick.SchedulerClosed, match="make a new one"):
        s.start()
    assert s.pending_count == 0


def test_start_is_idempotent_and_with_a_started_scheduler_closes_it():
    s = idlewick.Scheduler(owner_policy=None)
    assert s.start() is s.start() is s
    with s:
        assert s.submit("embedding", "x").result(WAIT_S).ok
    assert s.closed


# --- map ----------------------------------------------------------------------------------

def test_map_yields_each_result_in_the_order_of_its_text(sched):
    texts = [f"text {i}" for i in range(50)]
    results = list(sched.map("text_generation", texts, device="igpu", max_new_tokens=4))
    assert [r.text_output for r in results] == texts
    assert {r.device for r in results} == {"igpu"}


@pytest.mark.parametrize("texts, error, message", [
    ("one text", TypeError, "not a single str"),
    (["ok", 3], TypeError, "each of texts must be a str, not int"),
    (["ok"], ValueError, "max_new_tokens must be an int in"),
], ids=["str", "not-str-item", "bad-setting"])
def test_map_refuses_before_queueing_anything(sched, texts, error, message):
    with pytest.raises(error, match=message):
        sched.map("text_generation", texts,
                  max_new_tokens=0 if error is ValueError else None)
    assert sched.pending_count == 0


def test_map_times_out_and_cancels_what_it_has_not_yielded(sched):
    sched.pause("cpu")
    results = sched.map("embedding", ["a", "b", "c"], device="cpu", timeout=0.2)
    with pytest.raises(TimeoutError):
        next(results)
    assert sched.pending_count == 0
    sched.resume("cpu")
    # None runs: the worker drops each as it meets it.
    assert wait_until(lambda: sched.telemetry()["cpu"].cancelled_count == 3)
    assert sched.telemetry()["cpu"].completed_count == 0


def test_map_that_cannot_queue_every_task_queues_none():
    with idlewick.Scheduler(owner_policy=None, max_queued=2) as s:
        s.pause("cpu")
        with pytest.raises(idlewick.QueueFull):
            s.map("embedding", ["a", "b", "c"], device="cpu")
        assert s.pending_count == 0
        s.resume("cpu")


# --- shutdown -----------------------------------------------------------------------------

def test_shutdown_cancels_only_the_tasks_not_started():
    s = idlewick.Scheduler(owner_policy=None)
    done = s.submit("embedding", "ran").result(WAIT_S)
    s.pause("cpu")
    queued = [s.submit("embedding", str(i), device="cpu") for i in range(3)]
    assert held(queued[0])
    s.shutdown(cancel_futures=True)
    assert done.ok and all(f.cancelled() for f in queued)
    assert s.closed and not s.running


def test_shutdown_without_waiting_lets_submitted_tasks_finish_then_stops():
    s = idlewick.Scheduler(owner_policy=None)
    s.pause("cpu")
    futures = [s.submit("embedding", str(i), device="cpu") for i in range(3)]
    s.shutdown(wait=False)  # returns although every task is held
    with pytest.raises(idlewick.SchedulerClosed):
        s.submit("embedding", "late")
    assert not any(f.done() for f in futures)
    s.resume("cpu")
    assert all(f.result(WAIT_S).ok for f in futures)
    assert wait_until(lambda: not s.running)


def test_close_without_waiting_cuts_a_shutdown_short():
    s = idlewick.Scheduler(owner_policy=None)
    s.pause("cpu")
    future = s.submit("embedding", "held", device="cpu")
    s.shutdown(wait=False)
    s.close(wait=False)  # returns once closed
    assert not s.running
    with pytest.raises(idlewick.SchedulerClosed):
        future.result(WAIT_S)


# --- async with -----------------------------------------------------------------------------

def test_async_with_waits_for_its_tasks_while_the_loop_runs():
    async def main() -> list[idlewick.Result]:
        loop = asyncio.get_running_loop()
        async with idlewick.Scheduler(owner_policy=None) as s:
            s.pause("cpu")
            futures = [s.submit("embedding", str(i), device="cpu") for i in range(3)]
            # Only a loop that keeps running while the block closes resumes them.
            loop.call_later(0.1, s.resume, "cpu")
        assert s.closed
        return [f.result(0) for f in futures]

    results = asyncio.run(asyncio.wait_for(main(), WAIT_S))
    assert all(r.ok for r in results)


def test_async_with_left_by_an_exception_cancels_what_is_pending():
    async def main() -> concurrent.futures.Future[idlewick.Result]:
        with pytest.raises(KeyError):
            async with idlewick.Scheduler(owner_policy=None) as s:
                s.pause("cpu")
                future = s.submit("embedding", "held", device="cpu")
                raise KeyError("out")
        return future

    future = asyncio.run(asyncio.wait_for(main(), WAIT_S))
    with pytest.raises(idlewick.SchedulerClosed):
        future.result(0)


# --- running() ------------------------------------------------------------------------------

def test_a_future_is_not_running_while_queued_nor_once_done(sched):
    sched.pause("cpu")
    future = sched.submit("embedding", "queued", device="cpu")
    assert held(future) and not future.running()
    sched.resume("cpu")
    future.result(WAIT_S)
    assert not future.running()
