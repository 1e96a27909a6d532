"""idlewick: futures, asyncio and chat sessions over the _idlewick_core scheduler.

API at a glance::

    import idlewick

    with idlewick.Scheduler() as s:                    # start ... stop, even on error
        f = s.submit("text_generation", "hi")           # concurrent.futures.Future[Result]
        r = f.result(timeout=5)                          # idlewick.Result (frozen dataclass)
        r.ok, r.text_output, r.numeric_output            # numpy float32 array or None
        r.raise_for_status()                             # idlewick.TaskFailed if not ok
        s.submit("embedding", array=vec, device="igpu")  # pinned, as enqueue_task_on_device
        r = await s.run("embedding", array=vec)          # asyncio, no thread per await
        chat = s.session()                               # sticky device, visible moves
        chat.submit("text_generation", "hello").result()
        chat.device, chat.moves                          # "cpu", [("cpu", "igpu", "degraded")]
        s.telemetry(), s.select_device("embedding")      # the core's view
        s.core                                           # the _idlewick_core.Scheduler

Names: Scheduler, Result, Session, Move, TaskFailed, SchedulerClosed, DeviceTelemetry,
DEVICES, KINDS.

Leaving ``with`` normally waits for the submitted tasks; leaving it with an
exception cancels their futures. ``close(wait=True)``/``start()`` do the same
by hand; a closed Scheduler raises SchedulerClosed. Cancelling a future (or
an awaiting coroutine) gives up the result only: the queued task still runs.
Futures and awaits are completed by one thread per Scheduler, woken by the
native completion queue. Guide: docs/USAGE.md.
Extras: ``python -m idlewick top`` (rich, ``pip install idlewick[cli]``) and
``idlewick.metrics.serve(scheduler, port)`` (``pip install idlewick[metrics]``).
"""

from idlewick._result import Result, TaskFailed
from idlewick._scheduler import DEVICES, KINDS, Scheduler, SchedulerClosed
from idlewick._session import Move, Session
from idlewick._telemetry import DeviceTelemetry

__all__ = [
    "DEVICES",
    "DeviceTelemetry",
    "KINDS",
    "Move",
    "Result",
    "Scheduler",
    "SchedulerClosed",
    "Session",
    "TaskFailed",
]
