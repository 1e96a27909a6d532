"""Scheduler: the package's entry point over one `_idlewick_core.Scheduler`.

How results come back is the completion path's business (_completer.py);
this file is the public face: life cycle, submit and run, sessions, and
what the core sees.
"""

from __future__ import annotations

import asyncio
import atexit
import os
import threading
import time
import weakref
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import _idlewick_core

from idlewick import _checks as checks
from idlewick import _image
from idlewick._completer import Completer, Group, SchedulerClosed
from idlewick._future import Future
from idlewick._owner import OwnerPolicy
from idlewick._result import Result
from idlewick._session import Session
from idlewick._settings import check, deadline_ms
from idlewick._stream import Stream
from idlewick._telemetry import DEVICES, KINDS, DeviceTelemetry, from_core

if TYPE_CHECKING:
    import numpy.typing

__all__ = ["DEVICES", "KINDS", "QueueFull", "Scheduler", "SchedulerClosed"]

QueueFull = _idlewick_core.QueueFull
"""A device's queue is at the scheduler's ``max_queued``: nothing was queued."""


# What a program that gives the echo build a model must do instead.
_REAL_BUILD = ("This is the echo build of idlewick, which serves no model. To run models, "
               "build the real one in the idlewick clone with `make install-real`, and run "
               "your program with .venv-real/bin/python: the real build lives in .venv-real.")


# Schedulers still open when the interpreter exits are closed without waiting
# (their completer threads are daemons and would otherwise be frozen inside
# the core's wait).
_open: weakref.WeakSet[Scheduler] = weakref.WeakSet()


@atexit.register
def _close_all_at_exit() -> None:
    for scheduler in list(_open):
        scheduler.close(wait=False)


def _image_parts(image_model: Any) -> str | dict[str, str]:
    """`image_model` as the core takes it: a checkpoint's path, or paths by part."""
    if isinstance(image_model, Mapping):
        parts = {}
        for part, file in image_model.items():
            if not isinstance(part, str):
                raise TypeError(f"image_model's parts must be named by str, not "
                                f"{type(part).__name__}")
            parts[part] = checks.path(f"image_model[{part!r}]", file)
        return parts
    return checks.path("image_model", image_model)


def _in_order(futures: list[Future[Result]], end: float | None) -> Iterator[Result]:
    """Yields the futures' Results in order, each waited for until `end`
    (monotonic; None: no limit); cancels what it has not yielded when it
    stops early."""
    futures.reverse()  # popped from the end, so that a yielded future is let go
    try:
        while futures:
            future = futures.pop()
            try:
                result = future.result(None if end is None else max(0.0, end - time.monotonic()))
            except BaseException:
                future.cancel()
                raise
            yield result
    finally:
        for future in futures:
            future.cancel()


def _set_done(done: asyncio.Future[None]) -> None:
    if not done.done():
        done.set_result(None)


class Scheduler:
    """The idlewick scheduler as a context manager with futures and awaitables.

    It is usable as soon as it is made: its threads start with its first
    task (or with ``start()``, or ``with``). ``with Scheduler() as s:`` (or
    ``async with``) stops it on leaving, after waiting for the tasks already
    submitted when the block ends normally, and cancelling their futures
    when it ends with an exception. It is used as a
    ``concurrent.futures.Executor`` is: ``submit``, ``map``, ``shutdown``.

    ``submit`` returns an ``idlewick.Future[Result]`` (a
    ``concurrent.futures.Future`` that also says why its task is held, in
    ``held_reason``); ``run`` is its asyncio counterpart. A task is routed
    to the best eligible device, or pinned with ``device=`` (falling back
    to routing when that device cannot take it, as
    ``enqueue_task_on_device`` does).

    Cancelling a future (or the coroutine awaiting ``run``, or leaving a
    stream's loop early) cancels its task: a queued task never runs, a
    running generation stops at its next decode step.

    ``image_model`` (a checkpoint's path, or its files by part) serves
    "image_generation" tasks, with or without ``llama_model_path``; their
    image settings (``width``, ``height``, ``steps``, ``cfg_scale``,
    ``negative_prompt``, and ``seed``) are keywords of ``submit`` and ``run``,
    and ``Result.image`` holds the picture. A running image generation cannot
    be stopped: a cancel or a deadline acts only before it starts.

    Generation settings (``max_new_tokens``, ``temperature``, ``top_k``,
    ``top_p``, ``seed``) are keyword arguments of every call that queues
    work, with defaults given here; ``deadline_s`` fails a task that has
    not finished in time; ``max_queued`` bounds each device's queue
    (``QueueFull`` beyond it); ``max_sequences`` is how many text
    generations a llama.cpp device decodes together (1: one at a time).

    Results say where they ran (``Result.device``). Every result reaches its
    future, failed or not; a ``bytes`` text is refused with TypeError before
    anything is queued.

    Background work (embeddings, images) yields to the machine's owner:
    ``owner_policy`` (an ``OwnerPolicy``; its defaults unless given) pauses
    it on a device while other programs keep the processor busy, and runs
    it at the operating system's idle priority; None turns that off.
    ``pause`` and ``resume`` do it by hand; ``telemetry()`` says which
    devices are paused and why.
    """

    def __init__(
        self,
        llama_model_path: str = "",
        *,
        image_model: str | os.PathLike[str] | Mapping[str, str | os.PathLike[str]] | None = None,
        max_queued: int | None = None,
        max_sequences: int = 4,
        max_new_tokens: int | None = None,
        temperature: float | None = None,
        top_k: int | None = None,
        top_p: float | None = None,
        seed: int | None = None,
        owner_policy: OwnerPolicy | None = OwnerPolicy(),  # frozen: one default is shared safely
    ) -> None:
        if owner_policy is not None and not isinstance(owner_policy, OwnerPolicy):
            raise TypeError("owner_policy must be an idlewick.OwnerPolicy or None, "
                            f"not {type(owner_policy).__name__}")
        model = checks.path("llama_model_path", llama_model_path)
        defaults = check({"max_new_tokens": max_new_tokens, "temperature": temperature,
                          "top_k": top_k, "top_p": top_p, "seed": seed})
        if max_queued is not None:
            checks.integer("max_queued", max_queued, 1, checks.UINT64_MAX)
        checks.integer("max_sequences", max_sequences, 1, checks.UINT32_MAX)
        parts = None if image_model is None else _image_parts(image_model)
        try:
            if parts is None:
                self._core = _idlewick_core.Scheduler(model)
            else:
                self._core = _idlewick_core.Scheduler.with_image_model(parts, model)
        except RuntimeError as error:
            if not _idlewick_core.has_real_backends():
                raise RuntimeError(f"{error}\n{_REAL_BUILD}") from None
            raise
        # The real build applies the defaults itself to every generation; the
        # echo build has nothing to apply them to.
        if defaults and hasattr(self._core, "set_generation_defaults"):
            self._core.set_generation_defaults(**defaults)
        self._defaults = defaults
        # With a queue limit every task goes through the enqueue that
        # refuses at the limit (the plain one never refuses).
        self._limited = max_queued is not None
        if max_queued is not None:
            self._core.set_max_queued(max_queued)
        self._core.set_max_sequences(max_sequences)
        # The core starts with no policy: None leaves it so.
        if owner_policy is not None:
            self._core.set_owner_policy(**owner_policy._native())
        self._owner_policy = owner_policy
        self._completer = Completer(self._core)
        if owner_policy is not None and owner_policy.hold_interactive:
            self._completer.held_kinds = frozenset(KINDS)
        self._finalizer = weakref.finalize(self, self._completer.close, False)
        _open.add(self)

    # --- life cycle -------------------------------------------------------------

    def start(self) -> Scheduler:
        """Starts the workers, the poller and the completer now, rather than
        with the first task; idempotent. Raises SchedulerClosed after close()."""
        if self._completer.closed:
            raise SchedulerClosed("a closed scheduler cannot be started again: make a new one")
        self._completer.start()
        return self

    def close(self, wait: bool = True) -> None:
        """Stops the scheduler; idempotent.

        With `wait` (the default) the tasks already submitted complete first,
        background tasks held by a pause included: resume() first, or pass
        wait=False. While a pause holds some of them, the wait tells the
        "idlewick" logger (a warning, at most every 10 s) how many and why;
        Ctrl-C ends it, closing as wait=False does, and KeyboardInterrupt is
        raised again. What is still unfinished then fails with
        SchedulerClosed (also a concurrent.futures.CancelledError): futures
        are cancelled and raise it, awaits of run() and streams fail with it.
        """
        self._completer.close(wait)
        _open.discard(self)

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Takes no more work, as concurrent.futures.Executor.shutdown does.

        `cancel_futures` first cancels the futures (from submit and map)
        whose tasks have not started. With `wait`, returns once the tasks
        already submitted have completed and the scheduler has stopped
        (as close() does); without it, returns at once, and the scheduler
        stops by itself once they have completed. close(wait=False) later
        cuts that short.
        """
        checks.flag("wait", wait)
        checks.flag("cancel_futures", cancel_futures)
        if cancel_futures:
            self._completer.cancel_queued()
        if wait:
            self.close(wait=True)
        elif self._completer.begin_close(True):
            # The thread holds the scheduler, so that dropping it does not
            # close it early; atexit still closes it (without waiting).
            threading.Thread(target=self._finish_shutdown, name="idlewick-shutdown",
                             daemon=True).start()

    def _finish_shutdown(self) -> None:
        self._completer.finish_close()
        _open.discard(self)

    def __enter__(self) -> Scheduler:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, *_: Any) -> None:
        self.close(wait=exc_type is None)

    async def __aenter__(self) -> Scheduler:
        return self.start()

    async def __aexit__(self, exc_type: type[BaseException] | None, *_: Any) -> None:
        """Closes as ``with`` does, on a thread of its own: the loop goes on
        completing the awaits that the close waits for. A cancel of the
        awaiting task ends the wait and closes without it."""
        loop = asyncio.get_running_loop()
        done = loop.create_future()

        def close_then_tell() -> None:
            try:
                self.close(exc_type is None)
            finally:
                try:
                    loop.call_soon_threadsafe(_set_done, done)
                except RuntimeError:
                    pass  # the loop is closed: nobody waits

        closing = threading.Thread(target=close_then_tell, name="idlewick-close", daemon=True)
        closing.start()
        try:
            await done
        except asyncio.CancelledError:
            self.close(wait=False)  # ends the other thread's wait; returns once closed
            raise

    @property
    def running(self) -> bool:
        """True while the scheduler's threads run: from its first task (or
        start(), or ``with``) until close()."""
        return self._core.is_running

    @property
    def closed(self) -> bool:
        return self._completer.closed

    @property
    def core(self) -> _idlewick_core.Scheduler:
        """The native scheduler underneath (test controls, zero-copy probes).

        Claiming results of submitted tasks through it takes them away from
        their futures.
        """
        return self._core

    # --- work ---------------------------------------------------------------------

    def submit(
        self,
        kind: str,
        text: str = "",
        array: numpy.typing.ArrayLike | None = None,
        *,
        device: str | None = None,
        deadline_s: float | None = None,
        max_new_tokens: int | None = None,
        temperature: float | None = None,
        top_k: int | None = None,
        top_p: float | None = None,
        seed: int | None = None,
        width: int | None = None,
        height: int | None = None,
        steps: int | None = None,
        cfg_scale: float | None = None,
        negative_prompt: str | None = None,
        interactive: bool = False,
        grammar: str | None = None,
    ) -> Future[Result]:
        """Enqueues one task; the future resolves to its Result.

        `array` is borrowed without a copy when it is a C-contiguous float32
        array: do not change it until the future is done. `deadline_s`:
        a task not finished that many seconds from now fails ("deadline
        exceeded ..."; a running generation keeps the text it produced).
        Raises ValueError for an unknown kind or device or a bad setting,
        TypeError for a text that is not str, QueueFull when the device's
        queue is at its limit (nothing is queued), SchedulerClosed after
        close(). The image settings apply to "image_generation" (the prompt
        is `text`); a size the model cannot make fails that task alone.
        ``future.held_reason`` says why a pause holds the task, while it does.
        `deadline_s` None or math.inf (or more than the core can count):
        no deadline; NaN, zero or a negative raise ValueError.
        `interactive` queues an embedding or an image as the owner's own
        work, as text generation is: for a caller who waits for it, so that
        the owner policy does not hold it and it runs at normal priority.
        `grammar` (GBNF text, start rule "root"; ``_idlewick_core``'s
        ``json_grammar()`` and ``json_schema_to_grammar()`` make JSON ones)
        holds a text generation to that grammar on a real model; one that
        llama.cpp cannot parse fails the task ("invalid_input"). The echo
        build ignores it.
        """
        options = self._options(deadline_s, max_new_tokens, temperature, top_k, top_p, seed,
                                image={"width": width, "height": height, "steps": steps,
                                       "cfg_scale": cfg_scale,
                                       "negative_prompt": negative_prompt},
                                interactive=checks.flag("interactive", interactive),
                                grammar=grammar)
        return self._completer.submit(kind, text, array, device, options)

    async def run(
        self,
        kind: str,
        text: str = "",
        array: numpy.typing.ArrayLike | None = None,
        *,
        device: str | None = None,
        deadline_s: float | None = None,
        max_new_tokens: int | None = None,
        temperature: float | None = None,
        top_k: int | None = None,
        top_p: float | None = None,
        seed: int | None = None,
        width: int | None = None,
        height: int | None = None,
        steps: int | None = None,
        cfg_scale: float | None = None,
        negative_prompt: str | None = None,
        interactive: bool = False,
        grammar: str | None = None,
    ) -> Result:
        """Enqueues one task and waits for its Result without blocking the
        loop; as submit. Cancelling the coroutine cancels the task."""
        options = self._options(deadline_s, max_new_tokens, temperature, top_k, top_p, seed,
                                image={"width": width, "height": height, "steps": steps,
                                       "cfg_scale": cfg_scale,
                                       "negative_prompt": negative_prompt},
                                interactive=checks.flag("interactive", interactive),
                                grammar=grammar)
        return await self._completer.run(kind, text, array, device, options)

    def stream(
        self,
        kind: str,
        text: str,
        *,
        device: str | None = None,
        deadline_s: float | None = None,
        max_new_tokens: int | None = None,
        temperature: float | None = None,
        top_k: int | None = None,
        top_p: float | None = None,
        seed: int | None = None,
        grammar: str | None = None,
    ) -> Stream:
        """Enqueues one task whose text arrives piece by piece: iterate the
        Stream (``for`` or ``async for``), then ``stream.result()``."""
        options = self._options(deadline_s, max_new_tokens, temperature, top_k, top_p, seed,
                                grammar=grammar)
        return self._stream(kind, text, device, options or {})

    def map(self, kind: str, texts: Iterable[str], *, timeout: float | None = None,
            **settings: Any) -> Iterator[Result]:
        """Submits a task of `kind` for each of `texts` at once, and returns an
        iterator of their Results in the order of `texts`, as
        concurrent.futures.Executor.map does.

        `settings` are submit's keywords (``device``, ``deadline_s``, the
        generation and image settings), checked before anything is queued.
        `texts` is read whole first, and each must be a str. A failed task
        yields its failed Result (see ``Result.ok``). With
        `timeout` (seconds from this call), the iterator raises TimeoutError
        for a result not in by then. Leaving the iterator early (or its
        error) cancels the tasks whose results it has not yielded. Raises as
        submit does; a task that cannot be queued cancels those queued
        before it.
        """
        if isinstance(texts, (str, bytes, bytearray)):
            raise TypeError(f"texts must be an iterable of str, one per task, not a single "
                            f"{type(texts).__name__}")
        if timeout is not None and (isinstance(timeout, bool)
                                    or not isinstance(timeout, (int, float))):
            raise TypeError(f"timeout must be a number of seconds or None, not "
                            f"{type(timeout).__name__}")
        if timeout is not None and not timeout >= 0:
            raise ValueError(f"timeout must be a number of seconds >= 0 (None: no limit), "
                             f"got {timeout!r}")
        end = None if timeout is None else time.monotonic() + timeout
        texts = list(texts)
        for text in texts:
            if type(text) is not str:
                checks.text("each of texts", text)
        futures: list[Future[Result]] = []
        try:
            for text in texts:
                futures.append(self.submit(kind, text, **settings))
        except BaseException:
            for future in futures:
                future.cancel()
            raise
        return _in_order(futures, end)

    def session(self, system: str | None = None, *, device: str | None = None) -> Session:
        """A chat: its turns stay on the device of its first turn, which
        keeps the conversation's decoded state. `system` opens it with a
        system message; `device` starts it there instead of where routing
        would send its first turn."""
        if system is not None:
            checks.text("system", system)
        if device is not None:
            checks.choice("device", device, DEVICES)
        return Session(self, system, device)

    def readmit(self, device: str) -> None:
        """Clears a degraded device, so that routing considers it again
        (after the cause of its failure is fixed)."""
        self._core.readmit(checks.choice("device", device, DEVICES))

    # --- owner first ----------------------------------------------------------------

    def pause(self, device: str | None = None) -> None:
        """Pauses background work (embeddings, images) on `device`, or on
        every device (None), until ``resume``: for a game launcher, a
        presentation mode, or anything else that wants the machine to itself
        for a while.

        A paused device takes no background task (they stay queued) and
        holds a running one between two of its steps. Text generation goes
        on unless the owner policy says ``hold_interactive``. A pause by hand
        lasts until ``resume``, whatever the policy sees. A held future says
        so in ``held_reason``. Raises ValueError for an unknown device.
        """
        self._core.pause(None if device is None else checks.choice("device", device, DEVICES))

    def resume(self, device: str | None = None) -> None:
        """Ends a pause by hand on `device`, or on every device (None).

        It lifts the owner policy's pause there too, until the owner's load
        next crosses the policy's threshold. Raises ValueError for an
        unknown device.
        """
        self._core.resume(None if device is None else checks.choice("device", device, DEVICES))

    @property
    def owner_policy(self) -> OwnerPolicy | None:
        """The policy the scheduler was made with; None when it is off."""
        return self._owner_policy

    # --- shared with Session --------------------------------------------------------

    def _options(self, deadline_s: float | None = None, max_new_tokens: int | None = None,
                 temperature: float | None = None, top_k: int | None = None,
                 top_p: float | None = None, seed: int | None = None,
                 session: str | None = None,
                 image: dict[str, Any] | None = None,
                 interactive: bool = False,
                 grammar: str | None = None) -> dict[str, Any] | None:
        """The native enqueue's keyword arguments; None for a plain task.
        `interactive` queues a task of any kind in the interactive lane, for
        a caller that has a client waiting for it; `grammar` (GBNF) holds a
        text generation to it."""
        image_settings = _image.check(image or {})
        if (deadline_s is None and max_new_tokens is None and temperature is None
                and top_k is None and top_p is None and seed is None and session is None
                and not image_settings and not self._limited and not interactive
                and grammar is None):
            return None
        options: dict[str, Any] = dict(check({
            "max_new_tokens": max_new_tokens, "temperature": temperature, "top_k": top_k,
            "top_p": top_p, "seed": seed}))
        options.update(image_settings)
        milliseconds = deadline_ms(deadline_s)
        if milliseconds is not None:
            options["deadline_ms"] = milliseconds
        if session is not None:
            options["session"] = session
        if interactive:
            options["interactive"] = True
        if grammar is not None:
            # llama.cpp reads it as a C string; an empty one would hold nothing.
            if "\0" in checks.text("grammar", grammar) or not grammar:
                raise ValueError("grammar must be GBNF text without NUL characters "
                                 "(None: no grammar)")
            options["grammar"] = grammar
        return options

    def _format_chat(self, conversation: list[tuple[str, str]]) -> str:
        """The conversation in the model's chat template, ready for the answer."""
        return self._core.format_chat(conversation, True)

    def _drop_session(self, key: str) -> None:
        if not self._completer.closed:
            self._core.drop_session(key)

    def _stream(self, kind: str, text: str, device: str | None, options: dict[str, Any],
                on_end: Callable[[Result], None] | None = None) -> Stream:
        task_id, feed = self._completer.stream(kind, text, device, options, on_end)
        return Stream(self._completer.cancel, task_id, feed)

    # --- what the scheduler sees ---------------------------------------------------

    def telemetry(self) -> dict[str, DeviceTelemetry]:
        """Per-device state: {"cpu": ..., "igpu": ..., "dgpu": ...}."""
        held = {device: count for device, (count, _) in self._completer.held().items()}
        return from_core(self._core.get_telemetry(), self._core.get_device_counts(),
                         self._core.owner_state(), held)

    def select_device(self, kind: str) -> str:
        """The device a new task of `kind` would be routed to now."""
        return self._core.select_device(checks.choice("kind", kind, KINDS))

    @property
    def pending_count(self) -> int:
        """Submitted tasks whose futures are not resolved yet, chat turns
        waiting in their sessions included."""
        with self._completer.lock:
            return len(self._completer.pending) + self._completer.backlog

    # --- for idlewick.ray ---------------------------------------------------------

    def _submit_group(
        self,
        tasks: list[tuple[str, str, Any, str | None]],
        on_done: Callable[[], None],
    ) -> tuple[list[int | str], Group]:
        """Enqueues many (kind, text, array, device) tasks with one completion.

        For a caller that wants a batch's results together (a node of a
        cluster): no future per task. Returns each task's id, or its error
        as text when the core refused it, and the group, whose ``results``
        map each id to its result dictionary (with "device" added) once
        ``on_done`` has been called (on the completer thread, or from close() for a group still
        waiting, with the ids that never ran missing); it must not raise.
        ``on_done`` is not called when no task was enqueued. Raises
        SchedulerClosed after close().
        """
        group = Group(on_done)
        return self._completer.submit_group(tasks, group), group
