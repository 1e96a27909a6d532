"""The edges of a process's life: interpreter exit, fork, Ctrl-C, a worker
re-entering its own scheduler, many short-lived threads, and a long stress
mix. Each scenario runs in a child interpreter with a time limit, since the
fault it guards against would crash or hang the interpreter itself."""

import os
import signal
import sys

import pytest

from helpers import run_python

# Seconds of the stress mix; CI runs the default.
STRESS_SECONDS = float(os.environ.get("IDLEWICK_STRESS_SECONDS", "120"))


def assert_clean_exit(child, expected_stdout: str | None = None) -> None:
    assert child.returncode == 0, (child.returncode, child.stdout, child.stderr)
    assert "Fatal Python error" not in child.stderr, child.stderr
    assert "terminate called" not in child.stderr, child.stderr
    if expected_stdout is not None:
        assert child.stdout.split() == expected_stdout.split(), (child.stdout, child.stderr)


# A daemon thread is ended by the interpreter at exit when it next asks for
# the interpreter lock; inside a blocking call that must be as harmless as in
# time.sleep. Each body loops forever in one of the calls that release the
# lock.
DAEMON_BODIES = {
    "wait_for_result_short": "while True: s.wait_for_result(1, 1)",
    "wait_for_result_long": "while True: s.wait_for_result(1, 60000)",
    "start_stop": "while True: s.start(); s.stop()",
    "stop_with_payload_on_failing_device": (
        "while True: s.start(); "
        "s.enqueue_task('embedding', 'x', np.ones(64, np.float32)); s.stop()"),
}


@pytest.mark.parametrize("body", DAEMON_BODIES.values(), ids=DAEMON_BODIES.keys())
def test_daemon_thread_in_blocking_call_at_exit_exits_cleanly(body):
    child = run_python(f"""
        import threading, time
        import numpy as np
        import _idlewick_core as core
        s = core.Scheduler()
        s.debug_force_backend_failure('cpu', True)
        def loop():
            try:
                {body}
            except RuntimeError:
                pass  # start() once the interpreter is exiting
        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
    """)
    assert_clean_exit(child, "exiting")


def test_ctrl_c_interrupts_wait_and_result_stays_claimable():
    child = run_python("""
        import os, signal, threading, time
        import _idlewick_core as core
        # As in an interactive session, even when the tests themselves run
        # in the background with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        s = core.Scheduler()
        task_id = s.enqueue_task('text_generation', 'late')  # not started yet
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        began = time.monotonic()
        try:
            s.wait_for_result(task_id, 600_000)
            print("not interrupted")
        except KeyboardInterrupt:
            # Far inside the ten-minute time-out; the bound only tells an
            # interrupted wait from one that ran its course.
            print("interrupted", time.monotonic() - began < 60)
        s.start()
        print(s.wait_for_result(task_id, 20_000)['text_output'])
        s.stop()
    """)
    assert_clean_exit(child, "interrupted True late")


def test_ctrl_c_in_other_thread_leaves_its_wait_alone():
    # Signals are handled by the main thread only; a waiting worker thread
    # keeps waiting and gets its result.
    child = run_python("""
        import os, signal, threading, time
        import _idlewick_core as core
        signal.signal(signal.SIGINT, signal.default_int_handler)
        s = core.Scheduler()
        task_id = s.enqueue_task('text_generation', 'kept')
        got = []
        waiter = threading.Thread(target=lambda: got.append(s.wait_for_result(task_id, 60_000)))
        waiter.start()
        time.sleep(0.2)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            print("main interrupted")
        s.start()
        waiter.join(60)
        print(got[0]['text_output'])
        s.stop()
    """)
    assert_clean_exit(child, "main interrupted kept")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_fork_child_starts_fresh_and_serves_copied_tasks():
    child = run_python("""
        import os, sys
        import numpy as np
        import _idlewick_core as core
        running = core.Scheduler(); running.start()
        queued = core.Scheduler()  # never started in the parent
        payload = np.arange(8, dtype=np.float32)
        ids = [queued.enqueue_task(k, f'q{n}', payload)
               for n, k in enumerate(['text_generation', 'embedding'] * 5)]
        done = running.wait_for_result(running.enqueue_task('embedding', 'before'), 20_000)
        assert done['status'] == 'ok'
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                assert not running.is_running
                running.stop()  # nothing to join
                running.start()
                assert running.is_running
                r = running.wait_for_result(running.enqueue_task('text_generation', 'child'), 20_000)
                assert r['text_output'] == 'child', r
                queued.start()
                for n, task_id in enumerate(ids):
                    r = queued.wait_for_result(task_id, 20_000)
                    assert r['text_output'] == f'q{n}', (task_id, r)
                    assert np.array_equal(r['numeric_output'], payload)
                queued.stop(); running.stop(); running.start()
            except BaseException as e:
                print('child failed:', repr(e), file=sys.stderr, flush=True)
                code = 1
            sys.exit(code)  # exits with `running` started: the exit hook stops it
        _, status = os.waitpid(pid, 0)
        print('child', os.waitstatus_to_exitcode(status))
        # The parent is unaffected: still running, its queued tasks still queued.
        assert running.is_running
        r = running.wait_for_result(running.enqueue_task('text_generation', 'parent'), 20_000)
        print(r['text_output'], queued.get_telemetry()['cpu']['completed_count']
              + queued.get_telemetry()['igpu']['completed_count']
              + queued.get_telemetry()['dgpu']['completed_count'])
    """)
    assert_clean_exit(child, "child 0 parent 0")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_fork_while_workers_are_busy_leaves_a_usable_child():
    # Forks while three workers take tasks out and file results: the child
    # must find no lock held by a thread that does not exist there.
    child = run_python("""
        import os, sys
        import _idlewick_core as core
        s = core.Scheduler(); s.start()
        for round in range(20):
            for n in range(200):
                s.enqueue_task(('text_generation', 'embedding')[n % 2], 'x')
            pid = os.fork()
            if pid == 0:
                s.start()
                r = s.wait_for_result(s.enqueue_task('embedding', 'child'), 20_000)
                os._exit(0 if r and r['text_output'] == 'child' else 1)
            _, status = os.waitpid(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                print('round', round, 'failed', status); break
        else:
            print('all rounds ok')
    """)
    assert_clean_exit(child, "all rounds ok")


def test_start_after_exit_hook_is_refused():
    child = run_python("""
        import atexit
        # Registered before the module's own hook, so it runs after it.
        def late():
            try:
                s.start()
                print('started')
            except RuntimeError as e:
                print('refused', 'shutting down' in str(e), s.is_running)
        atexit.register(late)
        import _idlewick_core as core
        s = core.Scheduler(); s.start()
        s.enqueue_task('text_generation', 'x')
    """)
    assert_clean_exit(child, "refused True False")


# A payload finalizer runs on a worker when a failed task drops the last
# reference to its array. Stopping or starting the scheduler from there must
# fail clearly and leave it running and usable.
@pytest.mark.parametrize("call", ["stop", "start"])
def test_finalizer_on_worker_calling_scheduler_fails_clearly(call):
    child = run_python(f"""
        import threading, weakref
        import numpy as np
        import _idlewick_core as core
        s = core.Scheduler()
        for device in ('cpu', 'igpu', 'dgpu'):
            s.debug_force_backend_failure(device, True)
        s.start()
        outcome = []
        ran = threading.Event()
        def finalizer():
            try:
                s.{call}()
                outcome.append('no error')
            except RuntimeError as e:
                outcome.append(str(e))
            ran.set()
        payload = np.ones(16, np.float32)
        weakref.finalize(payload, finalizer)
        task_id = s.enqueue_task('embedding', 'x', payload)
        del payload
        assert ran.wait(20), 'finalizer did not run'
        print('own worker' in outcome[0], 'nothing was changed' in outcome[0], s.is_running)
        assert s.wait_for_result(task_id, 20_000)['status'] == 'failed'
        s.stop(); s.start()
        for device in ('cpu', 'igpu', 'dgpu'):
            s.debug_force_backend_failure(device, False)
            s.debug_mark_degraded(device, False)
        print(s.wait_for_result(s.enqueue_task('text_generation', 'again'), 20_000)['text_output'])
        s.stop()
    """)
    assert_clean_exit(child, "True True True again")


def test_enqueue_from_thousands_of_short_lived_threads():
    # Threads that overlap in time each enqueue once; every task is served,
    # and telemetry's queue depth comes back to zero.
    child = run_python("""
        import threading
        import _idlewick_core as core
        s = core.Scheduler(); s.start()
        ids, lock = [], threading.Lock()
        def one():
            task_id = s.enqueue_task('text_generation', 't')
            with lock: ids.append(task_id)
        for _ in range(40):
            batch = [threading.Thread(target=one) for _ in range(50)]
            for t in batch: t.start()
            for t in batch: t.join()
        results = [s.wait_for_result(i, 20_000) for i in ids]
        print(len(ids), sum(r is not None and r['status'] == 'ok' for r in results),
              sum(d['queue_depth'] for d in s.get_telemetry().values()))
        s.stop()
    """)
    assert_clean_exit(child, "2000 2000 0")


STRESS = """
import random, threading, time
import numpy as np
import _idlewick_core as core

DURATION = {seconds}
KINDS = ('text_generation', 'embedding', 'image_generation')
s = core.Scheduler(); s.start()
deadline = time.monotonic() + DURATION
lock = threading.Lock()
issued, claimed, errors = {{}}, set(), []

def check(task_id, result):
    text, payload = issued[task_id]
    if result['id'] != task_id or result['status'] != 'ok' or result['text_output'] != text:
        errors.append((task_id, result))
    elif payload is not None and not np.array_equal(result['numeric_output'], payload):
        errors.append((task_id, 'payload'))
    with lock:
        if task_id in claimed: errors.append((task_id, 'claimed twice'))
        claimed.add(task_id)

def client(seed):
    rng = random.Random(seed)
    mine = []
    for _ in range(rng.randint(1, 40)):
        kind = rng.choice(KINDS)
        payload = np.full(rng.randint(1, 32), seed, np.float32) if rng.random() < 0.5 else None
        text = f'{{seed}}:{{len(mine)}}'
        if rng.random() < 0.3:
            task_id = s.enqueue_task_on_device(rng.choice(('cpu', 'igpu', 'dgpu')), kind, text, payload)
        else:
            task_id = s.enqueue_task(kind, text, payload)
        with lock: issued[task_id] = (text, payload)
        mine.append(task_id)
    for task_id in mine:
        if rng.random() < 0.5:
            result = s.try_get_result(task_id)
            if result is None:
                result = s.wait_for_result(task_id, 60_000)
        else:
            result = s.wait_for_result(task_id, 60_000)
        if result is None: errors.append((task_id, 'lost'))
        else: check(task_id, result)

def chaos():
    rng = random.Random(0)
    while time.monotonic() < deadline:
        time.sleep(rng.random() * 0.05)
        s.stop(); s.start()

chaos_thread = threading.Thread(target=chaos); chaos_thread.start()
seed = 0
while time.monotonic() < deadline:
    # Short-lived clients, several alive at once.
    batch = [threading.Thread(target=client, args=(seed + i,)) for i in range(8)]
    seed += len(batch)
    for t in batch: t.start()
    for t in batch: t.join()
chaos_thread.join()
telemetry = s.get_telemetry()
done = sum(d['completed_count'] for d in telemetry.values())
failed = sum(d['failed_count'] for d in telemetry.values())
depth = sum(d['queue_depth'] for d in telemetry.values())
print('errors', errors[:5])
print('totals', len(issued) == len(claimed) == done, failed, depth, len(issued) > 0)
s.stop()
"""


def test_stress_mix_loses_and_duplicates_nothing():
    child = run_python(STRESS.format(seconds=STRESS_SECONDS), timeout_s=STRESS_SECONDS + 240)
    assert_clean_exit(child, "errors [] totals True 0 0 True")
