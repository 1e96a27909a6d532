"""Future: a concurrent.futures.Future that costs the garbage collector less.

A driver that submits ten thousand small tasks holds ten thousand futures
until their results are read. A standard Future keeps a threading.Condition,
which stores five bound methods of its lock on every instance: eleven
objects per future that the collector tracks. They make full collections
both more frequent and longer; on a cluster driver busy with small tasks
the collector took about 40% of its processor time. This Future keeps five:
the same class and behaviour, with a condition of its own that holds only
its lock and, once someone waits, its waiters.

Threads and locks: `_Condition._lock` is the future's one lock, as in a
standard Future; `_waiters` (one lock per thread blocked in wait(), held
until notify_all releases it) is only changed with `_lock` held.
"""

from __future__ import annotations

import _thread
import collections
import concurrent.futures
import threading
from typing import Any, TypeVar

__all__ = ["Future"]

T = TypeVar("T")


class _Condition:
    """What concurrent.futures.Future uses of threading.Condition.

    A future waits with its lock held once (never recursively), and
    notifies every waiter with it held, which is all this supports.
    """

    __slots__ = ("_lock", "_waiters")

    def __init__(self) -> None:
        self._lock = threading.RLock()
        # Made by the first wait(): most futures are never waited on before
        # they are done.
        self._waiters: collections.deque[_thread.LockType] | None = None

    def __enter__(self) -> bool:
        return self._lock.acquire()

    def __exit__(self, *_: object) -> None:
        self._lock.release()

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        return self._lock.acquire(blocking, timeout)

    def release(self) -> None:
        self._lock.release()

    def wait(self, timeout: float | None = None) -> bool:
        """Releases the lock until notified or `timeout` passes, then takes it back."""
        waiter = _thread.allocate_lock()
        waiter.acquire()
        if self._waiters is None:
            self._waiters = collections.deque()
        waiters = self._waiters
        waiters.append(waiter)
        self._lock.release()
        notified = False
        try:
            if timeout is None:
                notified = waiter.acquire()
            elif timeout > 0:
                notified = waiter.acquire(True, timeout)
            else:
                notified = waiter.acquire(False)
            return notified
        finally:
            self._lock.acquire()
            if not notified:
                try:
                    waiters.remove(waiter)
                except ValueError:
                    pass  # notified between the time-out and taking the lock back

    def notify_all(self) -> None:
        """Wakes every waiter; the caller holds the lock."""
        waiters = self._waiters
        while waiters:
            waiters.popleft().release()


# The attributes Future.__init__ sets, as of this interpreter. When they
# are the ones known here, Future sets them itself instead of building a
# standard condition only to drop it.
_KNOWN = {"_condition", "_state", "_result", "_exception", "_waiters", "_done_callbacks"}
_probe = vars(concurrent.futures.Future())
_INLINE = set(_probe) == _KNOWN
_PENDING: str = _probe.get("_state", "PENDING")
del _probe


class Future(concurrent.futures.Future[T]):
    """A concurrent.futures.Future with a condition of fewer objects."""

    def __init__(self) -> None:
        if _INLINE:
            self._condition: Any = _Condition()
            self._state = _PENDING
            self._result = None
            self._exception = None
            self._waiters = []
            self._done_callbacks: list[Any] = []
        else:
            super().__init__()
            self._condition = _Condition()
