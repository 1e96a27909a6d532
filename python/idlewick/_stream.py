"""Stream: the text of one task, piece by piece, as its device produces it.

The completer thread feeds a stream (see _completer.py): `push` with the
pieces the core buffered since the last "pieces ready" event, then `end`
with the task's claimed Result once it is stored; the core publishes every
piece before the result. No thread per stream: a thread that iterates waits
on the stream's condition, a coroutine on a future of its own loop.

A consumer that stops early (leaves the loop, or drops the stream) cancels
the task: the device stops at its next step.

Threads: `_lock` guards `_pieces`, `_end` and `_waiter`; `_ready` (on it)
wakes a thread that iterates. `on_end` runs on the completer thread before
the end is visible to the consumer; `after_end` runs once after the end is
recorded, however the stream ended (a result, a cancel, a close), on the
thread that ended it, and must not raise.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import threading
from collections.abc import AsyncIterator, Callable, Iterator

from idlewick._result import Result

__all__ = ["Feed", "Stream"]


class Feed:
    """What the completer fills and a Stream reads: registered in the
    completer's `pending` in the Stream's place, so that a Stream nobody
    holds any more is collected (and cancels its task)."""

    def __init__(self, on_end: Callable[[Result], None] | None = None,
                 after_end: Callable[[], None] | None = None) -> None:
        self._on_end = on_end
        self._after_end = after_end
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._pieces: collections.deque[str] = collections.deque()  # guarded by _lock
        self._end: Result | BaseException | None = None  # guarded by _lock
        self._waiter: asyncio.Future[None] | None = None  # guarded by _lock
        self._streamed = 0  # characters pushed so far; completer thread only

    # --- fed by the completer thread ------------------------------------------------

    def push(self, text: str) -> None:
        """Appends pieces taken from the core and wakes the consumer."""
        if not text:
            return
        self._streamed += len(text)
        with self._lock:
            self._pieces.append(text)
            self._wake()

    def end(self, claimed: Result | BaseException) -> None:
        """Records how the task ended (first call wins) and wakes the consumer.

        A backend that does not stream (the echo backend, embeddings) sends
        no pieces: what was not streamed of the text comes as the last piece.
        """
        if isinstance(claimed, Result):
            self.push(claimed.text_output[self._streamed:])
        if self._on_end is not None and isinstance(claimed, Result):
            try:
                self._on_end(claimed)
            except Exception as error:  # noqa: BLE001 - the stream fails instead
                claimed = error
        with self._lock:
            first = self._end is None
            if first:
                self._end = claimed
            self._wake()
        if first and self._after_end is not None:
            self._after_end()

    def _wake(self) -> None:
        self._ready.notify_all()
        waiter, self._waiter = self._waiter, None
        if waiter is not None:
            try:
                waiter.get_loop().call_soon_threadsafe(_set_done, waiter)
            except RuntimeError:
                pass  # its loop is closed



class Stream:
    """Pieces of a text-generation task's output, valid UTF-8 each.

    ``for piece in stream`` (or ``async for`` in asyncio code) yields them
    as they come; joined, they are the Result's ``text_output``. After the
    last piece, ``result()`` gives the whole Result (a failed one too).
    Leaving the loop early, ``cancel()``, or dropping the stream cancels the
    task.

    `cancel` is the completer's: given the task id, it asks the core to
    drop the task, True when no result will come.
    """

    def __init__(self, cancel: Callable[[int], bool], task_id: int, feed: Feed) -> None:
        self._cancel_task = cancel
        self.task_id = task_id
        self._feed = feed

    def __iter__(self) -> Iterator[str]:
        return self._pieces_in_thread()

    def _pieces_in_thread(self) -> Iterator[str]:
        feed = self._feed
        try:
            while True:
                with feed._lock:
                    while not feed._pieces and feed._end is None:
                        feed._ready.wait()
                    if not feed._pieces:
                        return
                    piece = feed._pieces.popleft()
                yield piece
        finally:
            self._cancel_unless_done()

    def __aiter__(self) -> AsyncIterator[str]:
        return self._pieces_on_loop()

    async def _pieces_on_loop(self) -> AsyncIterator[str]:
        feed = self._feed
        try:
            while True:
                with feed._lock:
                    if feed._pieces:
                        piece: str | None = feed._pieces.popleft()
                    elif feed._end is not None:
                        return
                    else:
                        piece = None
                        waiter = feed._waiter = asyncio.get_running_loop().create_future()
                if piece is None:
                    await waiter
                    continue
                yield piece
        finally:
            self._cancel_unless_done()

    def done(self) -> bool:
        """True once the task has ended (or was cancelled)."""
        with self._feed._lock:
            return self._feed._end is not None

    def result(self, timeout: float | None = None) -> Result:
        """The task's Result, once the stream has ended (waits up to `timeout`).

        Raises CancelledError for a cancelled stream, TimeoutError when the
        time is up.
        """
        feed = self._feed
        with feed._lock:
            if not feed._ready.wait_for(lambda: feed._end is not None, timeout):
                raise TimeoutError(f"the stream of task {self.task_id} has not ended")
            end = feed._end
        if isinstance(end, BaseException):
            raise end
        assert end is not None
        return end

    def cancel(self) -> bool:
        """Stops the task (the device stops at its next step); False once it ended."""
        if self.done() or not self._cancel_task(self.task_id):
            return False  # ended, or its result is stored: it ends normally
        self._feed.end(concurrent.futures.CancelledError())
        return True

    def _cancel_unless_done(self) -> None:
        if not self.done():
            self.cancel()

    def __del__(self) -> None:
        # A stream dropped before its end cancels its task; at interpreter
        # exit the completer may be gone already.
        try:
            self._cancel_unless_done()
        except Exception:  # noqa: BLE001, S110
            pass


def _set_done(waiter: asyncio.Future[None]) -> None:
    if not waiter.done():
        waiter.set_result(None)
