"""The OpenAI API's request and response shapes, as far as local clients use
them: parsing and checking a request body, building the answers (whole,
and as the chunks of a stream), and the one table of failures, each with
its HTTP status and OpenAI error body.

A field of the wrong type or out of range, an empty ``messages`` or a body
that is not JSON raises ApiError, which the server answers with the
OpenAI error body ``{"error": {"message", "type", "param", "code"}}``;
every other failure the server answers is an ApiError made by a function
of the table below (`failure`, `refused`, `stopping` ...), and
`error_response` is the one answer made of any of them. Fields the server
does not use are ignored, as other local servers do; what it would not do
as asked is refused rather than ignored: ``n`` other than 1, token-id
prompts, tools and log probabilities, a JSON ``response_format`` where no
model can be held to it, image URLs. Every field it reads is bounded (the
limits below), so that the work of a request stays in proportion to it.

Answers are written from templates where a whole object would cost more
to encode (the chat and completion answers and their chunks); `JsonResponse`
sends them with its headers made directly.
"""

from __future__ import annotations

import base64
import dataclasses
import functools
import io
import json
import math
import re
import time
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

import _idlewick_core
import numpy
import numpy.typing
from starlette.responses import Response

from idlewick import _image
from idlewick._completer import SchedulerClosed
from idlewick._scheduler import QueueFull

if TYPE_CHECKING:
    from starlette.types import Receive, Scope, Send

    from idlewick._result import Result

__all__ = [
    "CLIENT_GONE",
    "MAX_INPUTS",
    "MAX_MESSAGES",
    "MAX_PROMPTS",
    "MAX_STOPS",
    "MAX_STOP_CHARS",
    "ApiError",
    "ChatRequest",
    "Chunks",
    "CompletionRequest",
    "EmbeddingRequest",
    "ImageRequest",
    "JsonResponse",
    "cancelled",
    "chat_body",
    "chat_chunks",
    "chat_request",
    "client_gone",
    "completion_body",
    "completion_choice",
    "completion_chunks",
    "completion_request",
    "count_tokens",
    "dumps",
    "echo_vector",
    "embedding_item",
    "embedding_request",
    "embeddings_body",
    "error_body",
    "error_response",
    "estimate_tokens",
    "failure",
    "image_request",
    "images_body",
    "json_response",
    "json_string",
    "model_not_found",
    "model_record",
    "models_body",
    "no_image_model",
    "parse_json",
    "png_base64",
    "refused",
    "response_format",
    "server_fault",
    "stopping",
    "too_large",
    "unauthorized",
    "unrouted",
]

# Roles a chat template knows; "developer" is the newer name of "system".
_ROLES = {"system": "system", "developer": "system", "user": "user", "assistant": "assistant"}


class ApiError(Exception):
    """A request the server answers with an error status and body."""

    def __init__(self, status: int, message: str, *, type: str = "invalid_request_error",
                 param: str | None = None, code: str | None = None,
                 headers: dict[str, str] | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.type = type
        self.param = param
        self.code = code
        self.headers = headers or {}

    def body(self) -> bytes:
        return error_body(self.message, self.type, self.param, self.code)

    def event(self) -> bytes:
        """The error as the event that ends a stream already begun."""
        return (b"data: " + dumps(_error_object(self.message, self.type, self.param,
                                                self.code)).encode() + b"\n\n")


def error_body(message: str, type: str, param: str | None = None,
               code: str | None = None) -> bytes:
    return json.dumps(_error_object(message, type, param, code)).encode()


def _error_object(message: str, type: str, param: str | None,
                  code: str | None) -> dict[str, Any]:
    return {"error": {"message": message, "type": type, "param": param, "code": code}}


# --- the failures the server answers, each with its status and error body ---------

# Set on a request that ended because its client went away (nginx's code).
CLIENT_GONE = 499


# A failed task's error code (Result.error_code) as (HTTP status, OpenAI error
# type, the code the client sees, whether `param` names the request's input).
# The one place a failure becomes an answer; nothing reads message text.
_FAILURES: dict[str | None, tuple[int, str, str | None, bool]] = {
    "context_length_exceeded": (400, "invalid_request_error", "context_length_exceeded", True),
    "invalid_input": (400, "invalid_request_error", "invalid_value", True),
    "unsupported": (400, "invalid_request_error", "unsupported", False),
    "deadline_exceeded": (504, "server_error", "timeout", False),
    # The same task may fit once the device's running work is done.
    "capacity_exceeded": (503, "server_error", "capacity_exceeded", False),
    "device_failed": (500, "server_error", "device_failed", False),
}
_UNKNOWN_FAILURE = (500, "server_error", None, False)


def failure(result: Result, param: str = "messages") -> ApiError:
    """The error status and body for a task that came back failed, by its
    error code; `param` names the request's input."""
    status, kind, code, names_input = _FAILURES.get(result.error_code, _UNKNOWN_FAILURE)
    headers = {"Retry-After": "1"} if status == 503 else None
    return ApiError(status, result.error_message or "the task failed", type=kind,
                    param=param if names_input else None, code=code, headers=headers)


def refused(error: Exception, retry_after: Callable[[], int]) -> ApiError:
    """A task the scheduler did not take: its queue is full (429, to be
    retried after `retry_after()` seconds), it is closed, or it refused a
    setting (ValueError, TypeError)."""
    if isinstance(error, QueueFull):
        return ApiError(429, "The server's queue is full; retry later.",
                        type="server_busy", code="queue_full",
                        headers={"Retry-After": str(retry_after())})
    if isinstance(error, SchedulerClosed):
        return stopping()
    # A setting the package refused (ValueError, TypeError).
    return ApiError(400, str(error), code="invalid_value")


def stopping() -> ApiError:
    return ApiError(503, "The server is stopping.", type="server_error", code="shutting_down")


def cancelled() -> ApiError:
    """The request's task was cancelled under it: the server is stopping."""
    return ApiError(503, "The request was cancelled.", type="server_error", code="cancelled")


def unauthorized() -> ApiError:
    return ApiError(401, "Incorrect API key provided.", code="invalid_api_key")


def too_large(limit: int) -> ApiError:
    return ApiError(413, f"The request body is larger than {limit} bytes.",
                    code="request_too_large")


def model_not_found(model: str) -> ApiError:
    return ApiError(404, f"The model '{model}' does not exist.", param="model",
                    code="model_not_found")


def unrouted(status: int, detail: str, method: str, path: str,
             headers: Mapping[str, str] | None) -> ApiError:
    """A request no route takes (Starlette's 404 or 405)."""
    if status == 404:
        message = f"Unknown request URL: {method} {path}."
        code: str | None = "unknown_url"
    else:
        message = f"{detail}: {method} {path}."
        code = None
    return ApiError(status, message, code=code, headers=dict(headers or {}))


def server_fault() -> ApiError:
    """A bug of the server's, logged where it happened."""
    return ApiError(500, "The server failed to answer the request.", type="server_error")


# --- requests ----------------------------------------------------------------------


def parse_json(body: bytes) -> dict[str, Any]:
    """The request body as a JSON object."""
    try:
        value = json.loads(body.decode())
    except (ValueError, RecursionError):  # UnicodeDecodeError is a ValueError
        raise ApiError(400, "We could not parse the JSON body of your request. The body "
                            "must be a JSON object.", code="invalid_json") from None
    if not isinstance(value, dict):
        raise ApiError(400, "The body of your request must be a JSON object.",
                       code="invalid_json")
    # JSON can spell half of a surrogate pair on its own ("\\ud800"), which
    # no UTF-8 text holds: refuse it here, or it fails deep in the answer.
    if (b"\\ud" in body or b"\\uD" in body) and not _is_unicode(value):
        raise ApiError(400, "Your request holds text that is not valid Unicode (a "
                            "lone surrogate escape).", code="invalid_json")
    return value


def _is_unicode(value: object) -> bool:
    stack = [value]  # not recursive: the body may nest as deep as the parser allows
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            try:
                item.encode()
            except UnicodeEncodeError:
                return False
        elif isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return True


def _type_error(param: str, wanted: str, value: object) -> ApiError:
    return ApiError(400, f"Invalid type for '{param}': expected {wanted}, but got "
                         f"{_json_type(value)}.", param=param, code="invalid_type")


def _json_type(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def _value_error(param: str, message: str) -> ApiError:
    return ApiError(400, message, param=param, code="invalid_value")


def _optional_int(body: dict[str, Any], name: str) -> int | None:
    value = body.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        # 3.0 is an integer too in JSON's eyes.
        if isinstance(value, float) and value.is_integer():
            return int(value)
        raise _type_error(name, "an integer", value)
    return value


def _optional_number(body: dict[str, Any], name: str) -> float | None:
    value = body.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _type_error(name, "a number", value)
    number = float(value)
    if not math.isfinite(number):
        raise _value_error(name, f"'{name}' must be a finite number.")
    return number


def _optional_seed(body: dict[str, Any]) -> int | None:
    """`seed` as the core's uint32: OpenAI takes any 64-bit integer, signed or not."""
    seed = _optional_int(body, "seed")
    if seed is None:
        return None
    if seed not in _SEED_RANGE:
        raise _value_error("seed", f"'seed' must be a 64-bit integer, from {-(2**63)} to "
                                   f"{2**64 - 1}, got {seed}.")
    return seed % 2**32


def _optional_bool(body: dict[str, Any], name: str) -> bool:
    value = body.get(name)
    if value is None:
        return False
    if not isinstance(value, bool):
        raise _type_error(name, "a boolean", value)
    return value


# The core counts tokens in an int32.
_INT32_MAX = 2**31 - 1
# What one request may hold, besides its size (--max-body): every count the
# server loops over is bounded, so that a small body cannot ask for a lot of
# work. The stop strings' bound also bounds the text a stream holds back.
MAX_MESSAGES = 4096
MAX_STOPS = 4
MAX_STOP_CHARS = 256
MAX_PROMPTS = 128  # a completion's prompts, each a generation
MAX_INPUTS = 2048  # an embedding request's inputs, as OpenAI's
# OpenAI takes any 64-bit seed, signed or not.
_SEED_RANGE = range(-(2**63), 2**64)

_SETTING_FIELDS = frozenset({"max_completion_tokens", "max_tokens", "temperature", "top_p",
                             "top_k", "seed", "n", "response_format"})


def _settings(body: dict[str, Any], token_limit: int | None,
              structured: bool = False) -> dict[str, Any]:
    """Generation settings for Scheduler calls from the request's fields; an
    answer may be at most `token_limit` tokens long (None: as the core counts).
    `structured`: the server's model can be held to a grammar (see
    `response_format`)."""
    settings: dict[str, Any] = {}
    if _SETTING_FIELDS.isdisjoint(body):
        return settings
    grammar = response_format(body, structured)
    if grammar is not None:
        settings["grammar"] = grammar
    max_tokens = _optional_int(body, "max_completion_tokens")
    name = "max_completion_tokens"
    if max_tokens is None:
        max_tokens = _optional_int(body, "max_tokens")
        name = "max_tokens"
    if max_tokens is not None:
        if not 1 <= max_tokens <= _INT32_MAX:
            raise _value_error(name, f"'{name}' must be from 1 to {_INT32_MAX}, got "
                                     f"{max_tokens}.")
        if token_limit is not None and max_tokens > token_limit:
            raise _value_error(name, f"'{name}' must be at most {token_limit}, this server's "
                                     f"limit (its --max-tokens option raises it), got "
                                     f"{max_tokens}.")
        settings["max_new_tokens"] = max_tokens
    temperature = _optional_number(body, "temperature")
    if temperature is not None:
        if not 0 <= temperature <= 2:
            raise _value_error("temperature", f"'temperature' must be between 0 and 2, got "
                                              f"{temperature}.")
        settings["temperature"] = temperature
    top_p = _optional_number(body, "top_p")
    if top_p is not None:
        if not 0 < top_p <= 1:
            raise _value_error("top_p", f"'top_p' must be above 0 and at most 1, got {top_p}.")
        settings["top_p"] = top_p
    top_k = _optional_int(body, "top_k")  # not OpenAI's, but local servers take it
    if top_k is not None:
        if not 0 <= top_k <= _INT32_MAX:
            raise _value_error("top_k", f"'top_k' must be from 0 to {_INT32_MAX}, got {top_k}.")
        settings["top_k"] = top_k
    seed = _optional_seed(body)
    if seed is not None:
        settings["seed"] = seed
    n = _optional_int(body, "n")
    if n is not None and n != 1:
        raise _value_error("n", "Only n=1 is supported.")
    return settings


# What a response_format's JSON schema may hold: its nesting, and the counts
# that become repetitions of a grammar (llama.cpp's grammar parser refuses
# some repetitions from about 2000 on, and a grammar refused would fail the
# task rather than the request).
MAX_SCHEMA_DEPTH = 64
MAX_SCHEMA_COUNT = 1000
_SCHEMA_COUNTS = frozenset({"minItems", "maxItems", "minLength", "maxLength"})
_PATTERN_COUNT = re.compile(r"\{\s*(\d+)\s*(?:,\s*(\d*)\s*)?\}")
_SCHEMA_PARAM = "response_format.json_schema.schema"


def response_format(body: dict[str, Any], structured: bool) -> str | None:
    """The grammar (GBNF) that the request's ``response_format`` holds its
    answer to: llama.cpp's JSON grammar for ``json_object``, llama.cpp's
    conversion of the schema for ``json_schema``; None for ``text`` or
    none. Without `structured` (the echo backends, which no grammar can
    hold) a JSON format is refused."""
    value = body.get("response_format")
    if value is None:
        return None
    if not isinstance(value, dict):
        raise _type_error("response_format", "an object", value)
    kind = value.get("type")
    if not isinstance(kind, str):
        raise _type_error("response_format.type", "a string", kind)
    if kind == "text":
        return None
    if kind not in ("json_object", "json_schema"):
        raise _value_error("response_format.type",
                           f"Invalid value for 'response_format.type': '{kind}'. Supported "
                           "values are: 'text', 'json_object' and 'json_schema'.")
    schema = _json_schema(value) if kind == "json_schema" else None
    if not structured:
        raise ApiError(400, f"Structured output ('response_format' of type '{kind}') needs a "
                            "model: this server answers with its echo backends, which no "
                            "grammar can hold. Serve a GGUF model (--model) with the real "
                            "build.", param="response_format", code="unsupported_parameter")
    if schema is None:
        return _json_object_grammar()
    try:
        return _schema_grammar(dumps(schema))
    except ValueError as error:
        raise _value_error(_SCHEMA_PARAM, f"Invalid 'response_format': the JSON schema cannot "
                                          f"be turned into a grammar: {error}") from None


def _json_schema(value: dict[str, Any]) -> dict[str, Any] | None:
    """The schema of a ``json_schema`` response format, checked for its
    shape and bounds; None when it gives none (any JSON object then)."""
    spec = value.get("json_schema")
    if not isinstance(spec, dict):
        raise _type_error("response_format.json_schema", "an object", spec)
    name = spec.get("name")
    if name is not None and not (isinstance(name, str) and len(name) <= 64):
        raise _value_error("response_format.json_schema.name",
                           "'response_format.json_schema.name' must be a string of at most "
                           "64 characters.")
    strict = spec.get("strict")
    if strict is not None and not isinstance(strict, bool):
        raise _type_error("response_format.json_schema.strict", "a boolean", strict)
    schema = spec.get("schema")
    if schema is None:
        return None
    if not isinstance(schema, dict):
        raise _type_error(_SCHEMA_PARAM, "an object", schema)
    stack: list[tuple[object, int]] = [(schema, 1)]
    while stack:  # not recursive: the body may nest as deep as the parser allows
        item, depth = stack.pop()
        if depth > MAX_SCHEMA_DEPTH and isinstance(item, (dict, list)):
            raise _value_error(_SCHEMA_PARAM, f"Invalid 'response_format': the JSON schema "
                                              f"nests deeper than {MAX_SCHEMA_DEPTH} levels.")
        if isinstance(item, dict):
            for key, inner in item.items():
                if key in _SCHEMA_COUNTS and isinstance(inner, (int, float)) \
                        and inner > MAX_SCHEMA_COUNT:
                    raise _value_error(_SCHEMA_PARAM, f"Invalid 'response_format': '{key}' "
                                                      f"must be at most {MAX_SCHEMA_COUNT}, "
                                                      f"got {inner}.")
                if key == "pattern" and isinstance(inner, str) and any(
                        int(count) > MAX_SCHEMA_COUNT
                        for match in _PATTERN_COUNT.finditer(inner)
                        for count in match.groups() if count):
                    raise _value_error(_SCHEMA_PARAM, f"Invalid 'response_format': a 'pattern' "
                                                      f"may repeat at most {MAX_SCHEMA_COUNT} "
                                                      f"times.")
                stack.append((inner, depth + 1))
        elif isinstance(item, list):
            stack.extend((inner, depth + 1) for inner in item)
    return schema


@functools.cache
def _json_object_grammar() -> str:
    return str(_idlewick_core.json_grammar())


# Clients send the same schema with every request: each is converted once.
@functools.lru_cache(maxsize=64)
def _schema_grammar(schema: str) -> str:
    return str(_idlewick_core.json_schema_to_grammar(schema))


def _stop(body: dict[str, Any]) -> tuple[str, ...]:
    value = body.get("stop")
    if value is None:
        return ()
    if isinstance(value, str):
        stops: tuple[str, ...] = (value,)
    elif isinstance(value, list) and all(isinstance(item, str) for item in value):
        if len(value) > MAX_STOPS:
            raise _too_long("stop", MAX_STOPS, len(value))
        stops = tuple(value)
    else:
        raise _type_error("stop", "a string or an array of strings", value)
    for stop in stops:
        if not stop:
            # It would end every answer before its first character.
            raise _value_error("stop", "'stop' must not hold an empty string.")
        if len(stop) > MAX_STOP_CHARS:
            raise ApiError(400, f"Invalid 'stop': string too long. Expected a string with "
                                f"maximum length {MAX_STOP_CHARS}, but got a string with "
                                f"length {len(stop)} instead.", param="stop",
                           code="string_above_max_length")
    return stops


def _too_long(param: str, limit: int, length: int) -> ApiError:
    return ApiError(400, f"Invalid '{param}': array too long. Expected an array with maximum "
                         f"length {limit}, but got an array with length {length} instead.",
                    param=param, code="array_above_max_length")


def _not_supported(param: str, message: str) -> ApiError:
    return ApiError(400, message, param=param, code="unsupported_parameter")


def _refuse_unsupported(body: dict[str, Any], chat: bool) -> None:
    """Refuses tools and log probabilities, which the server does not give:
    ignored, a client would take their absence for the model's answer."""
    for tools, choice in (("tools", "tool_choice"), ("functions", "function_call")):
        value = body.get(tools)
        if value is not None:
            if not isinstance(value, list):
                raise _type_error(tools, "an array", value)
            if value:
                raise _not_supported(tools, f"Tool calls are not supported by this server: "
                                            f"'{tools}' must be empty or left out.")
        value = body.get(choice)
        if value is not None and value not in ("none", "auto"):
            raise _not_supported(choice, f"Tool calls are not supported by this server: "
                                         f"'{choice}' may only be 'none' or 'auto'.")
    # A chat's logprobs is a boolean, a completion's the count of
    # alternatives to list (any count, 0 too, asks for the chosen token's).
    if chat:
        asked = _optional_bool(body, "logprobs")
    else:
        asked = (body.get("logprobs") is not False
                 and _optional_int(body, "logprobs") is not None)
    if asked:
        raise _not_supported("logprobs", "Log probabilities are not supported by this "
                                         "server: 'logprobs' must be false or left out.")
    top_logprobs = _optional_int(body, "top_logprobs")
    if top_logprobs:
        raise _not_supported("top_logprobs", "Log probabilities are not supported by this "
                                             "server: 'top_logprobs' must be 0 or left out.")


def _stream_flags(body: dict[str, Any]) -> tuple[bool, bool]:
    stream = _optional_bool(body, "stream")
    options = body.get("stream_options")
    include_usage = False
    if options is not None:
        if not isinstance(options, dict):
            raise _type_error("stream_options", "an object", options)
        include_usage = _optional_bool(options, "include_usage")
    return stream, include_usage


def _model(body: dict[str, Any]) -> None:
    model = body.get("model")
    if model is not None and not isinstance(model, str):
        raise _type_error("model", "a string", model)


@dataclasses.dataclass(frozen=True)
class ChatRequest:
    messages: tuple[tuple[str, str], ...]
    stream: bool
    include_usage: bool
    settings: dict[str, Any]
    stop: tuple[str, ...]


def _content(param: str, value: object) -> str:
    """A message's content: a string, or an array of text parts."""
    if isinstance(value, str):
        return value
    if value is None:
        return ""
    if isinstance(value, list):
        texts = []
        for i, part in enumerate(value):
            if not isinstance(part, dict):
                raise _type_error(f"{param}[{i}]", "an object", part)
            if part.get("type") != "text":
                raise _value_error(f"{param}[{i}].type",
                                   "Only content parts of type 'text' are supported.")
            text = part.get("text")
            if not isinstance(text, str):
                raise _type_error(f"{param}[{i}].text", "a string", text)
            texts.append(text)
        return "".join(texts)
    raise _type_error(param, "a string or an array of content parts", value)


def chat_request(body: dict[str, Any], token_limit: int | None = None,
                 structured: bool = False) -> ChatRequest:
    """The chat request in `body`; its answer may be at most `token_limit`
    tokens long (None: as long as the core counts). `structured`: the
    server's model can be held to a grammar (``response_format``)."""
    _model(body)
    messages = body.get("messages")
    if messages is None:
        raise ApiError(400, "Missing required parameter: 'messages'.", param="messages",
                       code="missing_required_parameter")
    if not isinstance(messages, list):
        raise _type_error("messages", "an array", messages)
    if not messages:
        raise ApiError(400, "Invalid 'messages': empty array. Expected an array with minimum "
                            "length 1, but got an empty array instead.", param="messages",
                       code="empty_array")
    if len(messages) > MAX_MESSAGES:
        raise _too_long("messages", MAX_MESSAGES, len(messages))
    conversation = []
    for i, message in enumerate(messages):
        param = f"messages[{i}]"
        if not isinstance(message, dict):
            raise _type_error(param, "an object", message)
        role = message.get("role")
        if not isinstance(role, str):
            raise _type_error(f"{param}.role", "a string", role)
        if role not in _ROLES:
            raise _value_error(f"{param}.role",
                               f"Invalid value for '{param}.role': '{role}'. Supported values "
                               "are: 'system', 'developer', 'user' and 'assistant'.")
        conversation.append((_ROLES[role], _content(f"{param}.content", message.get("content"))))
    stream, include_usage = _stream_flags(body)
    _refuse_unsupported(body, chat=True)
    return ChatRequest(tuple(conversation), stream, include_usage,
                       _settings(body, token_limit, structured), _stop(body))


@dataclasses.dataclass(frozen=True)
class CompletionRequest:
    prompts: tuple[str, ...]
    stream: bool
    include_usage: bool
    settings: dict[str, Any]
    stop: tuple[str, ...]
    echo: bool


def completion_request(body: dict[str, Any], token_limit: int | None = None,
                       structured: bool = False) -> CompletionRequest:
    """The completion request in `body` (see chat_request)."""
    _model(body)
    prompt = body.get("prompt")
    if prompt is None:
        raise ApiError(400, "Missing required parameter: 'prompt'.", param="prompt",
                       code="missing_required_parameter")
    if isinstance(prompt, str):
        prompts: tuple[str, ...] = (prompt,)
    elif isinstance(prompt, list) and prompt and all(isinstance(p, str) for p in prompt):
        if len(prompt) > MAX_PROMPTS:
            raise _too_long("prompt", MAX_PROMPTS, len(prompt))
        prompts = tuple(prompt)
    elif isinstance(prompt, list) and prompt:
        raise _value_error("prompt", "Prompts of token ids are not supported; send text.")
    else:
        raise _type_error("prompt", "a string or a non-empty array of strings", prompt)
    stream, include_usage = _stream_flags(body)
    if stream and len(prompts) > 1:
        raise _value_error("prompt", "A streamed completion takes one prompt.")
    _refuse_unsupported(body, chat=False)
    return CompletionRequest(prompts, stream, include_usage,
                             _settings(body, token_limit, structured),
                             _stop(body), _optional_bool(body, "echo"))


@dataclasses.dataclass(frozen=True)
class EmbeddingRequest:
    inputs: tuple[str, ...]
    base64: bool


def embedding_request(body: dict[str, Any]) -> EmbeddingRequest:
    _model(body)
    value = body.get("input")
    if value is None:
        raise ApiError(400, "Missing required parameter: 'input'.", param="input",
                       code="missing_required_parameter")
    if isinstance(value, str):
        inputs: tuple[str, ...] = (value,)
    elif isinstance(value, list) and value and all(isinstance(v, str) for v in value):
        if len(value) > MAX_INPUTS:
            raise _too_long("input", MAX_INPUTS, len(value))
        inputs = tuple(value)
    elif isinstance(value, list) and value:
        raise _value_error("input", "Inputs of token ids are not supported; send text.")
    else:
        raise _type_error("input", "a string or a non-empty array of strings", value)
    if any(not text for text in inputs):
        raise _value_error("input", "An input must not be empty.")
    encoding = body.get("encoding_format")
    if encoding is not None and encoding not in ("float", "base64"):
        raise _value_error("encoding_format",
                           "'encoding_format' must be 'float' or 'base64'.")
    return EmbeddingRequest(inputs, encoding == "base64")


@dataclasses.dataclass(frozen=True)
class ImageRequest:
    prompt: str
    # Scheduler.run's image keywords: width, height, and those given of
    # steps, cfg_scale, negative_prompt and seed.
    settings: dict[str, Any]


MAX_IMAGE_PROMPT_CHARS = 32_000  # as OpenAI's longest
_MAX_CFG_SCALE = 1000  # as the package's check
_SIZE = re.compile(r"([0-9]{1,5})x([0-9]{1,5})")
_DEFAULT_SIZE = "512x512"


def image_request(body: dict[str, Any]) -> ImageRequest:
    """The image request in `body`: OpenAI's ``prompt``, ``size``, ``n``
    and ``response_format`` (``b64_json`` only: the server keeps no files
    to point a URL at), and the model's own ``negative_prompt``, ``steps``,
    ``cfg_scale`` and ``seed``."""
    _model(body)
    prompt = body.get("prompt")
    if prompt is None:
        raise ApiError(400, "Missing required parameter: 'prompt'.", param="prompt",
                       code="missing_required_parameter")
    prompt = _image_text(body, "prompt")
    if not prompt:
        raise _value_error("prompt", "'prompt' must not be empty.")
    size = body.get("size")
    if size is None or size == "auto":
        size = _DEFAULT_SIZE
    if not isinstance(size, str):
        raise _type_error("size", "a string", size)
    match = _SIZE.fullmatch(size)
    if match is None or not all(1 <= int(side) <= _image.MAX_SIDE for side in match.groups()):
        raise _value_error("size", f"Invalid value for 'size': '{size}'. Expected WIDTHxHEIGHT, "
                                   f"each from 1 to {_image.MAX_SIDE}, such as "
                                   f"'{_DEFAULT_SIZE}'.")
    n = _optional_int(body, "n")
    if n is not None and n != 1:
        raise _value_error("n", "Only n=1 is supported.")
    answer = body.get("response_format")
    if answer is not None and answer != "b64_json":
        if not isinstance(answer, str):
            raise _type_error("response_format", "a string", answer)
        raise _value_error("response_format", f"Invalid value for 'response_format': "
                                              f"'{answer}'. This server answers with the "
                                              f"image itself: only 'b64_json' is supported.")
    output = body.get("output_format")
    if output is not None and output != "png":
        raise _value_error("output_format", "Only 'output_format' 'png' is supported.")
    settings: dict[str, Any] = {"width": int(match.group(1)), "height": int(match.group(2))}
    steps = _optional_int(body, "steps")
    if steps is not None:
        if not 1 <= steps <= _image.MAX_STEPS:
            raise _value_error("steps", f"'steps' must be from 1 to {_image.MAX_STEPS}, got "
                                        f"{steps}.")
        settings["steps"] = steps
    cfg_scale = _optional_number(body, "cfg_scale")
    if cfg_scale is not None:
        if not 0 <= cfg_scale <= _MAX_CFG_SCALE:
            raise _value_error("cfg_scale", f"'cfg_scale' must be from 0 to {_MAX_CFG_SCALE}, "
                                            f"got {cfg_scale}.")
        settings["cfg_scale"] = cfg_scale
    if body.get("negative_prompt") is not None:
        settings["negative_prompt"] = _image_text(body, "negative_prompt")
    seed = _optional_seed(body)
    if seed is not None:
        settings["seed"] = seed
    return ImageRequest(prompt, settings)



def _image_text(body: dict[str, Any], name: str) -> str:
    """A prompt of an image request: a string, bounded, without NUL (which
    the image model's C strings would cut short)."""
    value = body.get(name)
    if not isinstance(value, str):
        raise _type_error(name, "a string", value)
    if len(value) > MAX_IMAGE_PROMPT_CHARS:
        raise ApiError(400, f"Invalid '{name}': string too long. Expected a string with "
                            f"maximum length {MAX_IMAGE_PROMPT_CHARS}, but got a string with "
                            f"length {len(value)} instead.", param=name,
                       code="string_above_max_length")
    if "\0" in value:
        raise _value_error(name, f"'{name}' must not hold a NUL character.")
    return value


def no_image_model() -> ApiError:
    return ApiError(404, "This server has no image model: start it with --image-model to "
                         "generate images.", param="model", code="model_not_found")


# --- answers -----------------------------------------------------------------------

def embedding_item(index: int, vector: numpy.typing.NDArray[numpy.float32],
                   as_base64: bool) -> dict[str, Any]:
    values = numpy.ascontiguousarray(vector, dtype="<f4")
    embedding: Any
    if as_base64:
        embedding = base64.b64encode(values.tobytes()).decode("ascii")
    else:
        embedding = values.tolist()
    return {"object": "embedding", "index": index, "embedding": embedding}


def echo_vector(text: str) -> numpy.typing.NDArray[numpy.float32]:
    """The echo build's embedding of a text: its UTF-8 bytes as numbers."""
    return numpy.frombuffer(text.encode(), dtype=numpy.uint8).astype(numpy.float32)


def chat_body(ident: str, model: str, text: str, finish_reason: str, prompt_tokens: int,
              completion_tokens: int) -> bytes:
    return (f'{{"id":"chatcmpl-{ident}","object":"chat.completion",'
            f'"created":{int(time.time())},"model":{json_string(model)},'
            f'"choices":[{{"index":0,"message":{{"role":"assistant","content":'
            f'{json_string(text)}}},"logprobs":null,'
            f'"finish_reason":"{finish_reason}"}}],'
            f'"usage":{_usage_json(prompt_tokens, completion_tokens)}}}').encode()


def completion_choice(index: int, text: str, finish_reason: str) -> str:
    """One of a completion answer's `choices`, a JSON object."""
    return (f'{{"text":{json_string(text)},"index":{index},'
            f'"logprobs":null,"finish_reason":"{finish_reason}"}}')


def completion_body(ident: str, model: str, choices: list[str], prompt_tokens: int,
                    completion_tokens: int) -> bytes:
    """The answer of a completion whose `choices` are JSON objects."""
    return (f'{{"id":"cmpl-{ident}","object":"text_completion",'
            f'"created":{int(time.time())},"model":{json_string(model)},'
            f'"choices":[{",".join(choices)}],'
            f'"usage":{_usage_json(prompt_tokens, completion_tokens)}}}').encode()


def embeddings_body(data: list[dict[str, Any]], model: str, tokens: int) -> dict[str, Any]:
    """The answer of an embedding request whose items are `data`."""
    return {"object": "list", "data": data, "model": model,
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens}}


def png_base64(image: numpy.typing.NDArray[numpy.uint8]) -> str:
    """An image (height, width, 3) as a PNG file in base64."""
    from PIL import Image  # the serve extra's; only an image needs it

    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="PNG")  # uint8 (h, w, 3): RGB
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def images_body(png_base64: str) -> bytes:
    return (f'{{"created":{int(time.time())},"data":[{{"b64_json":"{png_base64}"}}]}}'
            .encode())


def model_record(model: str, created: int) -> dict[str, Any]:
    return {"id": model, "object": "model", "created": created, "owned_by": "idlewick"}


def models_body(model: str, created: int) -> dict[str, Any]:
    return {"object": "list", "data": [model_record(model, created)]}


@dataclasses.dataclass(frozen=True)
class Chunks:
    """The events of a streamed answer: `opening` before its first text
    (b"" for none), a `chunk` of each text, and the `final` events given
    the finish reason and the token count."""

    opening: bytes
    chunk: Callable[[str], bytes]
    final: Callable[[str, int], list[bytes]]


def chat_chunks(ident: str, model: str, include_usage: bool, prompt_tokens: int) -> Chunks:
    created = int(time.time())
    head = (f'{{"id":"chatcmpl-{ident}","object":"chat.completion.chunk","created":{created},'
            f'"model":{dumps(model)},"choices":[').encode()

    def chunk(text: str) -> bytes:
        return (b"data: " + head + b'{"index":0,"delta":{"content":'
                + dumps(text).encode()
                + b'},"logprobs":null,"finish_reason":null}]}\n\n')

    def final(reason: str, tokens: int) -> list[bytes]:
        return _final(head, b'{"index":0,"delta":{},"logprobs":null,', reason,
                      include_usage, prompt_tokens, tokens)

    opening = (b"data: " + head + b'{"index":0,"delta":{"role":"assistant","content":""},'
               b'"logprobs":null,"finish_reason":null}]}\n\n')
    return Chunks(opening, chunk, final)


def completion_chunks(ident: str, model: str, include_usage: bool,
                      prompt_tokens: int) -> Chunks:
    created = int(time.time())
    head = (f'{{"id":"cmpl-{ident}","object":"text_completion","created":{created},'
            f'"model":{dumps(model)},"choices":[').encode()

    def chunk(text: str) -> bytes:
        return (b"data: " + head + b'{"text":' + dumps(text).encode()
                + b',"index":0,"logprobs":null,"finish_reason":null}]}\n\n')

    def final(reason: str, tokens: int) -> list[bytes]:
        return _final(head, b'{"text":"","index":0,"logprobs":null,', reason,
                      include_usage, prompt_tokens, tokens)

    return Chunks(b"", chunk, final)


def _final(head: bytes, choice: bytes, reason: str, include_usage: bool, prompt_tokens: int,
           tokens: int) -> list[bytes]:
    """The last events of a stream whose chunks begin with `head`: its
    last choice, `choice` up to the finish reason, and the usage if asked."""
    events = [b"data: " + head + choice + b'"finish_reason":"' + reason.encode()
              + b'"}]}\n\n']
    if include_usage:
        events.append(b"data: " + head + b'],"usage":'
                      + _usage_json(prompt_tokens, tokens).encode()
                      + b"}\n\n")
    return events


def _usage_json(prompt_tokens: int, completion_tokens: int) -> str:
    return (f'{{"prompt_tokens":{prompt_tokens},"completion_tokens":{completion_tokens},'
            f'"total_tokens":{prompt_tokens + completion_tokens}}}')


def count_tokens(result: Result | None, text: str) -> int:
    """An answer's completion tokens: the device's count, else an estimate."""
    if result is not None and result.tokens_generated > 0:
        return result.tokens_generated
    return estimate_tokens(text)


def estimate_tokens(text: str) -> int:
    """A token count for ``usage`` where the model's own count is not at hand:
    about four bytes of UTF-8 per token, as for English text."""
    if not text:
        return 0
    return max(1, (len(text.encode()) + 3) // 4)


# json.dumps without its per-call keyword handling.
dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
# A string as a JSON string, as dumps writes it; for answers written from
# templates, which cost a fraction of encoding a whole object.
json_string = json.encoder.encode_basestring


# --- responses ---------------------------------------------------------------------

_JSON = [(b"content-type", b"application/json")]


class JsonResponse(Response):
    """A JSON response, its headers made directly."""

    def __init__(self, body: bytes, status: int = 200,
                 headers: dict[str, str] | None = None) -> None:
        self.body = body
        self.status_code = status
        self.background = None
        self.raw_headers = [(b"content-length", str(len(body)).encode()), *_JSON]
        if headers:
            self.raw_headers += [(k.lower().encode("latin-1"), v.encode("latin-1"))
                                 for k, v in headers.items()]

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        # Notes itself what Server.__call__'s `sending` would note of it, so
        # that the server hands it uvicorn's own send: the answer to most
        # requests then costs two calls less.
        info = scope.get("idlewick")
        if info is not None:
            info["status"] = self.status_code
            info["started"] = True
        await send({"type": "http.response.start", "status": self.status_code,
                    "headers": self.raw_headers})
        if info is not None:
            info["ended"] = True
        await send({"type": "http.response.body", "body": self.body})


def json_response(value: Any, status: int = 200) -> Response:
    return JsonResponse(dumps(value).encode(), status)


def error_response(error: ApiError) -> Response:
    return JsonResponse(error.body(), error.status, error.headers)


def client_gone(info: dict[str, Any]) -> Response:
    """The (never sent) answer to a client that went away; logged as such."""
    info["status"] = CLIENT_GONE
    return Response(status_code=CLIENT_GONE)
