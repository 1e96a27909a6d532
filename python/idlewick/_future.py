"""Future: a concurrent.futures.Future that costs less to make and to complete.

A driver that submits ten thousand small tasks holds ten thousand futures
until their results are read. A standard Future keeps a threading.Condition,
which stores five bound methods of its lock on every instance: eleven
objects per future that the collector tracks. They make full collections
both more frequent and longer; on a cluster driver busy with small tasks
the collector took about 40% of its processor time. This Future makes its
lock and its lists only when something needs them (a thread that waits, a
callback, a cancel), and `_finish` completes a future that nothing has
looked at yet without them: making, completing and reading a future then
costs a few attribute writes.

Threads and locks: `_Condition._lock` is the future's one lock, as in a
standard Future; `_waiters` (one lock per thread blocked in wait(), held
until notify_all releases it) is only changed with `_lock` held. The lazy
attributes are made with `dict.setdefault`, which is atomic: two threads
that make one at once both get the one kept.

State: a future leaves PENDING exactly once, by one atomic
`dict.setdefault` of the instance's own `_state` (absent means PENDING).
`_finish` claims FINISHED that way without the lock; `cancel()` and
`set_running_or_notify_cancel()` claim CANCELLED or RUNNING the same way,
holding the lock. Whichever call inserts first wins, and the others see
its state, so a future can never end both finished and cancelled, nor run
its callbacks twice. Every later change of state takes the lock, as in a
standard Future.

Cancelled by someone else: `_cancel_with(error)` cancels the future as
`cancel()` does, and `result()` and `exception()` then raise an exception
like `error` (a subclass of CancelledError) instead of a bare one, so that
a caller can tell why; everything else sees a cancelled future.
"""

from __future__ import annotations

import _thread
import collections
import concurrent.futures
import threading
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeVar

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
# are the ones known here, Future makes them lazily; otherwise it is a
# standard Future with the lighter condition.
_KNOWN = {"_condition", "_state", "_result", "_exception", "_waiters", "_done_callbacks"}
_probe: concurrent.futures.Future[None] = concurrent.futures.Future()
_LAZY = set(vars(_probe)) == _KNOWN
_PENDING: str = vars(_probe).get("_state", "PENDING")
_probe.set_running_or_notify_cancel()
_RUNNING: str = vars(_probe).get("_state", "RUNNING")
_probe.set_result(None)
_FINISHED: str = vars(_probe).get("_state", "FINISHED")
_probe = concurrent.futures.Future()
_probe.cancel()
_CANCELLED: str = vars(_probe).get("_state", "CANCELLED")
del _probe


class _Lazy:
    """An attribute each instance makes when it is first read.

    Only __get__, so once made the instance's own value is found first and
    this is not called again.
    """

    __slots__ = ("_make", "_name")

    def __init__(self, make: Callable[[], object]) -> None:
        self._make = make
        self._name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self._name = name

    def __get__(self, instance: object, owner: type | None = None) -> Any:
        if instance is None:
            return self
        return instance.__dict__.setdefault(self._name, self._make())


class Future(concurrent.futures.Future[T]):
    """A concurrent.futures.Future that makes its lock when first needed."""

    if _LAZY:
        # Class-level defaults stand for the standard constructor's writes:
        # the three values are immutable, the rest is made on first read.
        _condition: Any = _Lazy(_Condition)
        _waiters: Any = _Lazy(list)
        _done_callbacks: Any = _Lazy(list)
        _state = _PENDING
        _result = None
        _exception = None
        if not TYPE_CHECKING:
            __init__ = object.__init__  # nothing to set: saves a call
    else:

        def __init__(self) -> None:
            super().__init__()
            self._condition = _Condition()

    @property
    def held_reason(self) -> str | None:
        """Why the future's task is held on its device now (for example
        "owner busy: 83 % processor use by other programs", or "paused by
        hand"); None while it is not held, and once the future is done."""
        return None

    def _cancel_with(self, error: BaseException) -> bool:
        """Cancels the future as cancel() does; result() and exception() then
        raise a new exception like `error` (a CancelledError) instead of a
        bare CancelledError. False, changing nothing, once it is done."""
        if self.done():
            return False
        # Set first: a thread that the cancel wakes reads it at once.
        self.__dict__["_cancelled_by"] = error
        return self.cancel()

    def _why_cancelled(self) -> None:
        """Raises the exception `_cancel_with` gave, when it cancelled the future."""
        error = self.__dict__.get("_cancelled_by")
        if error is not None and self.cancelled():
            raise type(error)(*error.args) from None

    def exception(self, timeout: float | None = None) -> BaseException | None:
        try:
            return super().exception(timeout)
        except concurrent.futures.CancelledError:
            self._why_cancelled()
            raise

    def cancel(self) -> bool:
        if not _LAZY:
            return super().cancel()
        # The lock is made first: a _finish that claims the state after this
        # sees it and notifies under it.
        with self._condition:
            own = self.__dict__
            # Absent under the lock, only _finish can insert the state
            # meanwhile, and it inserts FINISHED: CANCELLED back means ours.
            if "_state" in own or own.setdefault("_state", _CANCELLED) is not _CANCELLED:
                return super().cancel()
            self._condition.notify_all()
        self._invoke_callbacks()  # type: ignore[attr-defined]
        return True

    def set_running_or_notify_cancel(self) -> bool:
        if _LAZY:
            with self._condition:
                own = self.__dict__
                if "_state" not in own and own.setdefault("_state", _RUNNING) is _RUNNING:
                    return True
        return super().set_running_or_notify_cancel()

    def result(self, timeout: float | None = None) -> T:
        # A finished state never changes again, and is written after the
        # result, so a finished result is read without the lock.
        if self._state is _FINISHED and self._exception is None:
            return self._result  # type: ignore[return-value]
        try:
            return super().result(timeout)
        except concurrent.futures.CancelledError:
            self._why_cancelled()
            raise

    def _finish(self, result: T | None = None, exception: BaseException | None = None) -> bool:
        """Completes the future as set_result (or set_exception) does; returns
        False, and changes nothing a reader sees, when it was cancelled.

        Takes the lock only if it was made. The state is claimed with one
        atomic `setdefault` of the instance's own `_state` (see the module
        docstring): cancel and set_running claim it the same way, holding
        the lock, which they must first make. So either such a change came
        first and is seen here, or it comes later and sees FINISHED.
        Whoever made the lock before the claim is told with the lock held,
        as set_result tells them.
        """
        if not _LAZY:
            try:
                if exception is None:
                    self.set_result(result)  # type: ignore[arg-type]
                else:
                    self.set_exception(exception)
            except concurrent.futures.InvalidStateError:
                return False
            return True
        own = self.__dict__
        # Written first: a reader that sees FINISHED reads them next.
        if exception is None:
            self._result = result
        else:
            self._exception = exception
        state = own.setdefault("_state", _FINISHED)
        if state is not _FINISHED:
            if state != _RUNNING:
                return False  # cancelled
            if exception is None:
                self.set_result(result)  # type: ignore[arg-type]
            else:
                self.set_exception(exception)
            return True
        if "_condition" in own:
            with self._condition:
                for waiter in self._waiters:
                    if exception is None:
                        waiter.add_result(self)
                    else:
                        waiter.add_exception(self)
                self._condition.notify_all()
            self._invoke_callbacks()  # type: ignore[attr-defined]
        return True
