"""idlewick: futures, asyncio and chat sessions over the _idlewick_core scheduler.

API at a glance::

    import idlewick

    with idlewick.Scheduler() as s:                    # start ... stop, even on error
        f = s.submit("text_generation", "hi")           # idlewick.Future[Result]
        f.running(), f.cancel()                          # a running generation stops too
        for r in s.map("embedding", ["a", "b"]): ...     # Results in order, as Executor.map
        r = f.result(timeout=5)                          # idlewick.Result (frozen dataclass)
        r.ok, r.text_output, r.numeric_output            # numpy float32 array or None
        r.raise_for_status()                             # idlewick.TaskFailed if not ok
        s.submit("embedding", array=vec, device="igpu")  # pinned, as enqueue_task_on_device
        r = await s.run("embedding", array=vec)          # asyncio, no thread per await
        with s.session(system="Be brief.") as chat:      # state kept on its device
            chat.send("hello", max_new_tokens=48).result()
            for piece in chat.stream("and then?"):       # text as it is produced
                print(piece, end="")
            chat.history, chat.device, chat.moves        # [("system", ...), ("user", ...), ...]
        s.submit("text_generation", "hi", deadline_s=2)  # fails if not done in 2 s
        s.telemetry(), s.select_device("embedding")      # the core's view
        s.pause(), s.resume("cpu")                       # background work held by hand
        s.core                                           # the _idlewick_core.Scheduler

Names: Scheduler, OwnerPolicy, Result, Future, Session, Stream, Move, TaskFailed,
SchedulerClosed, QueueFull, DeviceTelemetry, DEVICES, KINDS.

A Scheduler starts with its first task (or ``start()``, ``with``, ``async
with``). Leaving ``with`` normally waits for the submitted tasks; leaving it
with an exception cancels their futures, which then raise SchedulerClosed.
``shutdown(wait, cancel_futures=)`` is Executor.shutdown's counterpart.
Every public call checks its arguments: TypeError or ValueError, naming the
parameter and its range.
``close(wait=True)``/``start()`` do the same by hand; a closed Scheduler raises
SchedulerClosed, and so does what close() left unfinished (awaits and streams
too). ``future.held_reason`` says why a pause holds a task. Cancelling a future (or
an awaiting coroutine, or leaving a stream's loop early) cancels its task:
a queued task never runs, a running generation stops at its next step.
Background work (embeddings, images) yields to the machine's owner by
``OwnerPolicy`` (on by default; ``Scheduler(owner_policy=None)`` turns it off).
Futures and awaits are completed by one thread per Scheduler, woken by the
native completion queue. Guide: docs/USAGE.md.
Extras, installed from the clone: ``python -m idlewick top`` (rich,
``pip install ".[cli]"``) and ``idlewick.metrics.serve(scheduler, port)``
(``pip install ".[metrics]"``).
"""

import _idlewick_core

from idlewick._future import Future
from idlewick._owner import OwnerPolicy
from idlewick._result import Result, TaskFailed
from idlewick._scheduler import DEVICES, KINDS, QueueFull, Scheduler, SchedulerClosed
from idlewick._session import Move, Session
from idlewick._stream import Stream
from idlewick._telemetry import DeviceTelemetry

__version__ = _idlewick_core.version()

__all__ = [
    "DEVICES",
    "DeviceTelemetry",
    "Future",
    "KINDS",
    "Move",
    "OwnerPolicy",
    "QueueFull",
    "Result",
    "Scheduler",
    "SchedulerClosed",
    "Session",
    "Stream",
    "TaskFailed",
]
