"""The server's endpoints, one handler each: parse the request, run its
tasks, answer.

`Endpoints` holds what the handlers share: the scheduler, the
conversations, the metrics, the batch of this pass of the loop, and the
server's settings. Everything runs on the server's one event loop: results
come back through the package's completion path (one wake-up of the loop
per batch of results), streams through `Stream`'s ``async for``. The
shapes of requests, answers and errors are _openai.py's; how a request
watches its client and streams its answer is _streaming.py's.

A streamed answer starts its response only once the first text (or the
end) is there, so that a request the device refuses (a prompt too long
for the context) still gets its 400.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import itertools
import math
import secrets
import time
from collections.abc import Callable, Coroutine
from typing import TYPE_CHECKING, Any, TypeVar

from starlette.requests import Request
from starlette.responses import Response

from idlewick._completer import SchedulerClosed
from idlewick._scheduler import QueueFull
from idlewick.serve import _openai
from idlewick.serve._openai import (
    JsonResponse,
    client_gone,
    error_response,
    json_response,
)
from idlewick.serve._streaming import Batch, ClientGone, Generation, Watch, event_stream

if TYPE_CHECKING:
    from idlewick._result import Result
    from idlewick._scheduler import Scheduler
    from idlewick._session import Session
    from idlewick._stream import Stream
    from idlewick.serve._conversations import Conversations, Message
    from idlewick.serve._metrics import ServerMetrics

__all__ = ["Endpoints"]

T = TypeVar("T")


class Endpoints:
    """The handlers of the server's routes (see Server for the settings)."""

    def __init__(self, scheduler: Scheduler, conversations: Conversations,
                 metrics: ServerMetrics, *, model: str, max_body_bytes: int,
                 max_tokens: int | None) -> None:
        self.scheduler = scheduler
        self.conversations = conversations
        self.metrics = metrics
        self.model = model
        self.max_body_bytes = max_body_bytes
        self.max_tokens = max_tokens
        self.created = int(time.time())
        self._batch = Batch(scheduler)
        # The server's answer length is also the most a request may ask for;
        # a JSON response_format needs a model that a grammar can hold.
        structured = scheduler.core.is_using_real_backends
        self._chat_request = functools.partial(_openai.chat_request, token_limit=max_tokens,
                                               structured=structured)
        self._completion_request = functools.partial(_openai.completion_request,
                                                      token_limit=max_tokens,
                                                      structured=structured)
        self._idents = itertools.count(1)
        self._ident_prefix = secrets.token_hex(8)

    # --- the endpoints -----------------------------------------------------------------

    async def chat_completions(self, request: Request) -> Response:
        info: dict[str, Any] = request.scope["idlewick"]
        started = time.perf_counter()
        parsed = await self._parse(request, self._chat_and_user)
        if isinstance(parsed, Response):
            return parsed
        chat, user = parsed
        settings = self._settings(chat.settings)
        info["stream"] = chat.stream
        messages = chat.messages
        # The whole answer at once (the cheapest path), or a stream.
        whole = not chat.stream and not chat.stop
        loop = asyncio.get_running_loop()

        def begin(session: Session) -> asyncio.Task[Result] | Stream:
            """The turn sent on `session`; raises at once what refuses it."""
            if not whole:
                return session.stream_conversation(messages, **settings)
            # Run up to its first wait, so that a full queue raises here.
            task = asyncio.Task(session.asend_conversation(messages, **settings), loop=loop,
                                eager_start=True)
            if task.done() and not task.cancelled() and (error := task.exception()) is not None:
                raise error
            return task

        try:
            # Only the tenant's own conversations: the API key's and the user's.
            conversation, held, begun = self.conversations.acquire(
                (info.get("key"), user), messages, begin)
        except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
            return error_response(self._busy(error))
        except RuntimeError as error:  # the server is stopping
            return error_response(self._busy(SchedulerClosed(str(error))))
        info["held"] = held
        released = False
        streaming = False  # a stream answers: its end releases the conversation

        def end(answer: str | None, completed: bool) -> None:
            nonlocal released
            if not released:
                released = True
                self.conversations.release(conversation, messages, answer, completed)

        watch = Watch(request.receive)
        try:
            if isinstance(begun, asyncio.Task):
                try:
                    result = await watch.guard(begun)
                except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                    return error_response(self._busy(error))
                if not result.ok:
                    return error_response(_openai.failure(result))
                end(result.text_output, True)
                tokens = _openai.count_tokens(result, result.text_output)
                info.update(tokens=tokens, device=result.device,
                            first_token_s=self._first_token_s(started, result))
                return JsonResponse(_openai.chat_body(
                    self._ident(), self.model, result.text_output,
                    self._finish_reason(settings, tokens, False),
                    _openai.estimate_tokens(_prompt_text(messages)), tokens))
            generation = Generation(begun, chat.stop)
            handed = False
            try:
                first = await watch.guard(generation.next())
                if generation.failed:
                    assert generation.result is not None
                    return error_response(_openai.failure(generation.result))
                info["first_token_s"] = time.perf_counter() - started
                prompt_tokens = _openai.estimate_tokens(_prompt_text(messages))
                if chat.stream:
                    response = event_stream(
                        generation, first,
                        _openai.chat_chunks(self._ident(), self.model, chat.include_usage,
                                            prompt_tokens),
                        functools.partial(self._finish_reason, settings), info,
                        lambda completed: end(generation.text,
                                              completed and not generation.stopped))
                    streaming = handed = True
                    return response
                pieces = [] if first is None else [first]
                while (text := await watch.guard(generation.next())) is not None:
                    pieces.append(text)
            finally:
                if not handed:
                    generation.close()
            ended = generation.result
            if ended is not None and not ended.ok:
                return error_response(_openai.failure(ended))
            answer = "".join(pieces)
            end(answer, not generation.stopped)
            tokens = _openai.count_tokens(ended, answer)
            info.update(tokens=tokens, decode_s=generation.decode_seconds(),
                        device=None if ended is None else ended.device)
            return JsonResponse(_openai.chat_body(
                self._ident(), self.model, answer,
                self._finish_reason(settings, tokens, generation.stopped), prompt_tokens,
                tokens))
        except ClientGone:
            return client_gone(info)
        except concurrent.futures.CancelledError:
            # The task was cancelled under the request: the server is stopping.
            return error_response(_openai.cancelled())
        finally:
            watch.stop()
            if not streaming:
                end(None, False)

    async def completions(self, request: Request) -> Response:
        info: dict[str, Any] = request.scope["idlewick"]
        started = time.perf_counter()
        completion = await self._parse(request, self._completion_request)
        if isinstance(completion, Response):
            return completion
        settings = self._settings(completion.settings)
        info["stream"] = completion.stream
        prompts = completion.prompts
        prompt_tokens = sum(_openai.estimate_tokens(p) for p in prompts)
        watch = Watch(request.receive)
        try:
            if completion.stream:
                try:
                    stream = self.scheduler.stream("text_generation", prompts[0], **settings)
                except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                    return error_response(self._busy(error))
                generation = Generation(stream, completion.stop)
                handed = False
                try:
                    first = await watch.guard(generation.next())
                    if generation.failed:
                        assert generation.result is not None
                        return error_response(_openai.failure(generation.result, "prompt"))
                    info["first_token_s"] = time.perf_counter() - started
                    if completion.echo:
                        first = prompts[0] + (first or "")
                    handed = True
                    return event_stream(
                        generation, first,
                        _openai.completion_chunks(self._ident(), self.model,
                                                  completion.include_usage, prompt_tokens),
                        functools.partial(self._finish_reason, settings), info,
                        lambda _: None)
                finally:
                    if not handed:
                        generation.close()
            try:
                if len(prompts) == 1:
                    answers = [await watch.guard(self._collect(prompts[0], settings,
                                                               completion.stop)
                                                 if completion.stop else
                                                 self._run(prompts[0], settings))]
                elif completion.stop:
                    answers = await watch.guard(self._run_many(
                        [functools.partial(self._collect, prompt, settings, completion.stop)
                         for prompt in prompts]))
                else:
                    answers = await watch.guard(self._run_many(
                        [functools.partial(self._run, prompt, settings, batched=False)
                         for prompt in prompts]))
            except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                return error_response(self._busy(error))
            choices = []
            total = 0
            for index, (prompt, (text, tokens, stopped, _)) in enumerate(
                    zip(prompts, answers, strict=True)):
                total += tokens
                text = prompt + text if completion.echo else text
                choices.append(_openai.completion_choice(
                    index, text, self._finish_reason(settings, tokens, stopped)))
            info.update(tokens=total, device=answers[0][3],
                        first_token_s=time.perf_counter() - started)
            return JsonResponse(_openai.completion_body(self._ident(), self.model, choices,
                                                        prompt_tokens, total))
        except _openai.ApiError as error:
            return error_response(error)
        except ClientGone:
            return client_gone(info)
        except concurrent.futures.CancelledError:
            return error_response(_openai.cancelled())
        finally:
            watch.stop()

    async def embeddings(self, request: Request) -> Response:
        info: dict[str, Any] = request.scope["idlewick"]
        embedding = await self._parse(request, _openai.embedding_request)
        if isinstance(embedding, Response):
            return embedding
        scheduler = self.scheduler
        watch = Watch(request.receive)
        try:
            try:
                results = await watch.guard(self._run_many(
                    [functools.partial(scheduler.run, "embedding", text, interactive=True)
                     for text in embedding.inputs]))
            except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                return error_response(self._busy(error))
        except ClientGone:
            return client_gone(info)
        finally:
            watch.stop()
        data = []
        for index, (text, result) in enumerate(zip(embedding.inputs, results, strict=True)):
            if not result.ok:
                return error_response(_openai.failure(result, "input"))
            vector = result.numeric_output
            if vector is None:
                vector = _openai.echo_vector(text)
            data.append(_openai.embedding_item(index, vector, embedding.base64))
        tokens = sum(_openai.estimate_tokens(text) for text in embedding.inputs)
        info["device"] = results[0].device
        return json_response(_openai.embeddings_body(data, self.model, tokens))

    async def images_generations(self, request: Request) -> Response:
        info: dict[str, Any] = request.scope["idlewick"]
        image = await self._parse(request, _openai.image_request)
        if isinstance(image, Response):
            return image
        # The echo backends have no image model to load.
        if not self.scheduler.core.is_using_real_backends:
            return error_response(_openai.no_image_model())
        watch = Watch(request.receive)
        try:
            try:
                result = await watch.guard(self.scheduler.run(
                    "image_generation", image.prompt, interactive=True, **image.settings))
            except (QueueFull, SchedulerClosed, ValueError, TypeError) as error:
                return error_response(self._busy(error))
        except ClientGone:
            return client_gone(info)
        except concurrent.futures.CancelledError:
            return error_response(_openai.cancelled())
        finally:
            watch.stop()
        if not result.ok:
            if result.error_code == "unsupported":  # a real model, but none for images
                return error_response(_openai.no_image_model())
            return error_response(_openai.failure(result, "size"))
        pixels = result.image
        if pixels is None:
            raise RuntimeError(f"the image task's result holds no image: {result!r}")
        info["device"] = result.device
        # Encoding a large picture takes a while: off the loop.
        encoded = await asyncio.to_thread(_openai.png_base64, pixels)
        return JsonResponse(_openai.images_body(encoded))

    async def list_models(self, request: Request) -> Response:
        return json_response(_openai.models_body(self.model, self.created))

    async def retrieve_model(self, request: Request) -> Response:
        if request.path_params["model"] != self.model:
            return error_response(_openai.model_not_found(request.path_params["model"]))
        return json_response(_openai.model_record(self.model, self.created))

    async def health(self, request: Request) -> Response:
        if self.scheduler.closed:
            return json_response({"status": "stopping"}, 503)
        devices = {name: "degraded" if d.degraded else "ok"
                   for name, d in self.scheduler.telemetry().items() if d.registered}
        return json_response({"status": "ok", "model": self.model, "devices": devices})

    async def render_metrics(self, request: Request) -> Response:
        return Response(self.metrics.render(),
                        media_type="text/plain; version=0.0.4; charset=utf-8")

    async def debug_workers(self, request: Request) -> Response:
        body = _openai.parse_json(await request.body())
        if body.get("running"):
            self.scheduler.core.start()
        else:
            self.scheduler.core.stop()
        return json_response({"running": self.scheduler.running})

    # --- what they share ---------------------------------------------------------------

    def _chat_and_user(self, body: dict[str, Any]) -> tuple[_openai.ChatRequest, str]:
        """The chat request and its `user`."""
        return self._chat_request(body), _user(body)

    def _ident(self) -> str:
        """A response id: unique to this server's run, cheaper than a uuid."""
        return f"{self._ident_prefix}{next(self._idents):08x}"

    async def _parse(self, request: Request, parse: Callable[[dict[str, Any]], T]
                     ) -> T | Response:
        """The request's body read by `parse`, or the answer that refuses it."""
        try:
            return parse(await self._body(request))
        except _openai.ApiError as error:
            return error_response(error)
        except ClientGone:
            return client_gone(request.scope["idlewick"])

    async def _body(self, request: Request) -> dict[str, Any]:
        """The JSON body, refused with 413 past the size limit."""
        limit = self.max_body_bytes
        for name, value in request.scope["headers"]:
            if name == b"content-length":
                if value.isdigit() and int(value) > limit:
                    raise _openai.too_large(limit)
                break
        receive = request.receive
        chunks = []
        size = 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                raise ClientGone
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > limit:
                raise _openai.too_large(limit)
            chunks.append(chunk)
            if not message.get("more_body", False):
                break
        return _openai.parse_json(chunks[0] if len(chunks) == 1 else b"".join(chunks))

    def _settings(self, settings: dict[str, Any]) -> dict[str, Any]:
        if "max_new_tokens" not in settings and self.max_tokens is not None:
            return {**settings, "max_new_tokens": self.max_tokens}
        return settings

    def _max_tokens(self, settings: dict[str, Any]) -> int | None:
        value = settings.get("max_new_tokens")
        if value is None:
            value = self.scheduler._defaults.get("max_new_tokens")
        return value if isinstance(value, int) else None

    def _finish_reason(self, settings: dict[str, Any], tokens: int, stopped: bool) -> str:
        limit = self._max_tokens(settings)
        if not stopped and limit is not None and tokens >= limit:
            return "length"
        return "stop"

    def _busy(self, error: Exception) -> _openai.ApiError:
        return _openai.refused(error, self._retry_after)

    def _retry_after(self) -> int:
        """Seconds until the shortest queue has likely drained: its length
        times its device's latency history, 1 to 60."""
        waits = [d.queue_depth * d.historical_latency_ms / 1000.0
                 for d in self.scheduler.telemetry().values() if d.registered and not d.degraded]
        return max(1, min(60, math.ceil(min(waits, default=1.0))))

    @staticmethod
    def _first_token_s(started: float, result: Result) -> float:
        """Request to first token of a whole answer: now less the time the
        device spent after its first token."""
        after = max(0.0, result.latency_ms - result.first_token_latency_ms) / 1000
        return max(0.0, time.perf_counter() - started - after)

    @staticmethod
    async def _run_many(calls: list[Callable[[], Coroutine[Any, Any, T]]]) -> list[T]:
        """Runs the calls at once, each queuing one task, in order; a call
        refused by a full queue waits for one of the earlier calls to end
        and is tried again, so that a request with many inputs is not
        refused by the queue limit its own tasks reach. QueueFull when the
        first call is refused. Cancelling cancels every call."""
        running: list[asyncio.Task[T]] = []
        loop = asyncio.get_running_loop()
        try:
            for call in calls:
                while True:
                    # Started at once, up to its first wait: its task is queued.
                    task = asyncio.Task(call(), loop=loop, eager_start=True)
                    if (task.done() and not task.cancelled()
                            and isinstance(task.exception(), QueueFull)):
                        busy = [t for t in running if not t.done()]
                        if busy:
                            await asyncio.wait(busy, return_when=asyncio.FIRST_COMPLETED)
                            continue
                    running.append(task)
                    break
            return list(await asyncio.gather(*running))
        finally:
            for task in running:
                if not task.done():
                    task.cancel()

    async def _run(self, prompt: str, settings: dict[str, Any], batched: bool = True
                   ) -> tuple[str, int, bool, str | None]:
        """One whole completion: (text, tokens, stopped, device); raises
        ApiError for a failure. `batched`: queued with the other tasks of
        this pass of the loop (see Batch); otherwise at once, so that a
        full queue raises QueueFull here."""
        if batched:
            result = await self._batch.run("text_generation", prompt, settings)
        else:
            result = await self.scheduler.run("text_generation", prompt, **settings)
        if not result.ok:
            raise _openai.failure(result, "prompt")
        return (result.text_output, _openai.count_tokens(result, result.text_output), False,
                result.device)

    async def _collect(self, prompt: str, settings: dict[str, Any], stop: tuple[str, ...]
                       ) -> tuple[str, int, bool, str | None]:
        """As _run, with stop strings."""
        generation = Generation(self.scheduler.stream("text_generation", prompt, **settings),
                                stop)
        try:
            pieces = []
            while (text := await generation.next()) is not None:
                pieces.append(text)
        finally:
            generation.close()
        result = generation.result
        if result is not None and not result.ok:
            raise _openai.failure(result, "prompt")
        answer = "".join(pieces)
        return (answer, _openai.count_tokens(result, answer), generation.stopped,
                None if result is None else result.device)


# The longest `user` taken: an id, not a text.
USER_MAX_CHARS = 256


def _user(body: dict[str, Any]) -> str:
    """The request's `user`, the client's id for its end user ("" for
    none), which with the API key makes the request's tenant."""
    user = body.get("user")
    if user is None:
        return ""
    if not isinstance(user, str):
        raise _openai.ApiError(400, "Invalid type for 'user': expected a string.",
                               param="user", code="invalid_type")
    if len(user) > USER_MAX_CHARS:
        raise _openai.ApiError(
            400, f"Invalid 'user': string too long. Expected a string with maximum length "
                 f"{USER_MAX_CHARS}, but got a string with length {len(user)} instead.",
            param="user", code="string_above_max_length")
    return user


def _prompt_text(messages: tuple[Message, ...]) -> str:
    return "".join(content for _, content in messages)
