"""Scheduler: the package's entry point over one `_idlewick_core.Scheduler`.

How results come back is the completion path's business (_completer.py);
this file is the public face: life cycle, submit and run, sessions, and
what the core sees.
"""

from __future__ import annotations

import atexit
import os
import weakref
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

import _idlewick_core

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


# Schedulers still open when the interpreter exits are closed without waiting
# (their completer threads are daemons and would otherwise be frozen inside
# the core's wait).
_open: weakref.WeakSet[Scheduler] = weakref.WeakSet()


@atexit.register
def _close_all_at_exit() -> None:
    for scheduler in list(_open):
        scheduler.close(wait=False)


class Scheduler:
    """The idlewick scheduler as a context manager with futures and awaitables.

    ``with Scheduler() as s:`` starts it; leaving the block stops it, after
    waiting for the tasks already submitted when the block ends normally,
    and cancelling their futures when it ends with an exception.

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
                            f"got {type(owner_policy).__name__}")
        defaults = check({"max_new_tokens": max_new_tokens, "temperature": temperature,
                          "top_k": top_k, "top_p": top_p, "seed": seed})
        if max_queued is not None and (isinstance(max_queued, bool)
                                       or not isinstance(max_queued, int) or max_queued < 1):
            raise ValueError("max_queued must be an int >= 1 (None: no limit)")
        if isinstance(max_sequences, bool) or not isinstance(max_sequences, int) \
                or max_sequences < 1:
            raise ValueError("max_sequences must be an int >= 1")
        if image_model is None:
            self._core = _idlewick_core.Scheduler(llama_model_path)
        else:
            parts = (os.fspath(image_model) if not isinstance(image_model, Mapping)
                     else {str(part): os.fspath(path) for part, path in image_model.items()})
            self._core = _idlewick_core.Scheduler.with_image_model(parts, llama_model_path)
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
        """Starts the workers, the poller and the completer; idempotent."""
        if self._completer.closed:
            raise SchedulerClosed("a closed scheduler cannot be started again")
        self._core.start()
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

    def __enter__(self) -> Scheduler:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, *_: Any) -> None:
        self.close(wait=exc_type is None)

    @property
    def running(self) -> bool:
        """True between start() and close()."""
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
        """
        options = self._options(deadline_s, max_new_tokens, temperature, top_k, top_p, seed,
                                image={"width": width, "height": height, "steps": steps,
                                       "cfg_scale": cfg_scale,
                                       "negative_prompt": negative_prompt})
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
    ) -> Result:
        """Enqueues one task and waits for its Result without blocking the
        loop; as submit. Cancelling the coroutine cancels the task."""
        options = self._options(deadline_s, max_new_tokens, temperature, top_k, top_p, seed,
                                image={"width": width, "height": height, "steps": steps,
                                       "cfg_scale": cfg_scale,
                                       "negative_prompt": negative_prompt})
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
    ) -> Stream:
        """Enqueues one task whose text arrives piece by piece: iterate the
        Stream (``for`` or ``async for``), then ``stream.result()``."""
        options = self._options(deadline_s, max_new_tokens, temperature, top_k, top_p, seed)
        return self._stream(kind, text, device, options or {})

    def session(self, system: str | None = None, *, device: str | None = None) -> Session:
        """A chat: its turns stay on the device of its first turn, which
        keeps the conversation's decoded state. `system` opens it with a
        system message; `device` starts it there instead of where routing
        would send its first turn."""
        if device is not None and device not in DEVICES:
            raise ValueError(f"device must be 'cpu', 'igpu', or 'dgpu', got: '{device}'")
        return Session(self, system, device)

    def readmit(self, device: str) -> None:
        """Clears a degraded device, so that routing considers it again
        (after the cause of its failure is fixed)."""
        self._core.readmit(device)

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
        self._core.pause(device)

    def resume(self, device: str | None = None) -> None:
        """Ends a pause by hand on `device`, or on every device (None).

        It lifts the owner policy's pause there too, until the owner's load
        next crosses the policy's threshold. Raises ValueError for an
        unknown device.
        """
        self._core.resume(device)

    @property
    def owner_policy(self) -> OwnerPolicy | None:
        """The policy the scheduler was made with; None when it is off."""
        return self._owner_policy

    # --- shared with Session --------------------------------------------------------

    def _options(self, deadline_s: float | None = None, max_new_tokens: int | None = None,
                 temperature: float | None = None, top_k: int | None = None,
                 top_p: float | None = None, seed: int | None = None,
                 session: str | None = None,
                 image: dict[str, Any] | None = None) -> dict[str, Any] | None:
        """The native enqueue's keyword arguments; None for a plain task."""
        image_settings = _image.check(image or {})
        if (deadline_s is None and max_new_tokens is None and temperature is None
                and top_k is None and top_p is None and seed is None and session is None
                and not image_settings and not self._limited):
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
        return Stream(self._completer, task_id, feed)

    # --- what the scheduler sees ---------------------------------------------------

    def telemetry(self) -> dict[str, DeviceTelemetry]:
        """Per-device state: {"cpu": ..., "igpu": ..., "dgpu": ...}."""
        held = {device: count for device, (count, _) in self._completer.held().items()}
        return from_core(self._core.get_telemetry(), self._core.get_device_counts(),
                         self._core.owner_state(), held)

    def select_device(self, kind: str) -> str:
        """The device a new task of `kind` would be routed to now."""
        return self._core.select_device(kind)

    @property
    def pending_count(self) -> int:
        """Submitted tasks whose futures are not resolved yet."""
        with self._completer.lock:
            return len(self._completer.pending)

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
