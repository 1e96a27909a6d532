"""The completion path: every result reaches its future once, whoever claims it."""

from __future__ import annotations

import asyncio
import concurrent.futures
import os
import threading
from collections.abc import Callable, Iterator

import pytest

import idlewick
from idlewick._completer import TaskFuture
from helpers import DEVICES, run_python

WAIT_S = 30.0


@pytest.fixture
def sched() -> Iterator[idlewick.Scheduler]:
    with idlewick.Scheduler() as s:
        yield s


def register_raw(s: idlewick.Scheduler, text: bytes) -> TaskFuture:
    """A future for a task whose echoed text is not UTF-8, a result that
    cannot be converted. The package refuses such a text, so the task is
    queued through the core and registered as submit() registers it."""
    completer = s._completer
    with completer.lock:
        task_id = s.core.enqueue_task("text_generation", text)
        completer.pending[task_id] = future = TaskFuture()
    future._task_id = task_id
    future._completer = completer
    return future


def by_completer(future: concurrent.futures.Future) -> BaseException | None:
    """Waits without claiming, so that the completer thread completes it."""
    done, _ = concurrent.futures.wait([future], WAIT_S)
    assert done, "the future never completed"
    return future.exception(0)


def by_waiter(future: concurrent.futures.Future) -> BaseException | None:
    """Blocks in result(), which claims the result on this thread."""
    try:
        future.result(WAIT_S)
    except UnicodeDecodeError as error:
        return error
    return None


@pytest.mark.parametrize("take", [by_completer, by_waiter], ids=["completer", "waiter"])
def test_a_result_that_cannot_be_converted_fails_its_future_alone(sched, take):
    bad = register_raw(sched, b"\xff\xfe")
    others = [sched.submit("embedding", f"ok {n}") for n in range(5)]
    assert isinstance(take(bad), UnicodeDecodeError)
    done, not_done = concurrent.futures.wait(others, WAIT_S)
    assert not not_done
    assert sorted(f.result().text_output for f in others) == [f"ok {n}" for n in range(5)]
    # The completer is still there for what comes next.
    assert by_completer(sched.submit("embedding", "after")) is None
    assert sched.pending_count == 0


def test_a_group_gets_the_conversion_error_as_its_value(sched):
    done = threading.Event()
    ids, group = sched._submit_group(
        [("embedding", "fine", None, None), ("embedding", "also", None, None)], done.set)
    bad = register_raw(sched, b"\xc3")
    assert done.wait(WAIT_S)
    assert [group.results[i]["text_output"] for i in ids] == ["fine", "also"]
    assert all(group.results[i]["device"] in DEVICES for i in ids)
    assert isinstance(by_completer(bad), UnicodeDecodeError)


@pytest.mark.parametrize("text", [b"bytes", bytearray(b"ba"), memoryview(b"mv")],
                         ids=["bytes", "bytearray", "memoryview"])
def test_a_bytes_text_is_refused_before_anything_is_queued(sched, text):
    before = sum(r.queue_depth + r.completed_count for r in sched.telemetry().values())
    with pytest.raises(TypeError, match="text must be str"):
        sched.submit("text_generation", text)
    with pytest.raises(TypeError, match="text must be str"):
        asyncio.run(sched.run("text_generation", text))
    after = sum(r.queue_depth + r.completed_count for r in sched.telemetry().values())
    assert after == before and sched.pending_count == 0


def on_done_callback(future: concurrent.futures.Future) -> object:
    ran = threading.Event()
    future.add_done_callback(lambda _: ran.set())
    assert ran.wait(WAIT_S)
    return future.result(0)


def awaited(sched: idlewick.Scheduler, device: str) -> idlewick.Result:
    return asyncio.run(sched.run("embedding", "x", device=device))


WAYS: dict[str, Callable[[idlewick.Scheduler, str], idlewick.Result]] = {
    "result": lambda s, d: s.submit("embedding", "x", device=d).result(WAIT_S),
    "callback": lambda s, d: on_done_callback(s.submit("embedding", "x", device=d)),
    "run": awaited,
    "session": lambda s, d: s.session().submit("embedding", "x").result(WAIT_S),
}


@pytest.mark.parametrize("way", WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("device", DEVICES)
def test_results_say_which_device_served_them(sched, way, device):
    if way is WAYS["session"]:
        # A session's first turn goes where routing sends it: leave one choice.
        for other in DEVICES:
            sched.core.debug_mark_degraded(other, other != device)
    assert way(sched, device).device == device


def test_a_result_built_from_a_bare_dictionary_has_no_device(sched):
    values = sched.core.wait_for_result(sched.core.enqueue_task("embedding", "x"), 20_000)
    assert idlewick.Result.from_dict(values).device is None


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_package_futures_complete_in_a_forked_child():
    child = run_python("""
        import concurrent.futures, os, sys, warnings
        import idlewick
        warnings.simplefilter('ignore', DeprecationWarning)  # fork with threads
        s = idlewick.Scheduler().start()
        assert s.submit('embedding', 'parent').result(30).ok
        # Forks while the completer thread sleeps in the core's queue.
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                s.start()
                futures = [s.submit('embedding', f'c{n}') for n in range(20)]
                done, not_done = concurrent.futures.wait(futures, 30)
                texts = sorted(f.result().text_output for f in done)
                code = 0 if not not_done and texts == sorted(f'c{n}' for n in range(20)) else 2
                s.close()
            except BaseException as e:
                print('child failed:', repr(e), file=sys.stderr, flush=True)
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        print('child', os.waitstatus_to_exitcode(status))
        print(s.submit('embedding', 'parent again').result(30).text_output)
        s.close()
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["child", "0", "parent", "again"], child.stdout
