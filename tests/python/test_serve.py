"""`python -m idlewick serve` in echo mode, as a client meets it: the server
runs as a subprocess on 127.0.0.1 on a free port and is driven with the
official `openai` client (raw HTTP where a client would not send what is
tested). Every process a test starts is stopped by its id.

The echo backends answer a chat with the conversation in the plain chat
format ("role: content" lines, then "assistant: "), a completion with its
prompt, and an embedding with the UTF-8 bytes of its input as numbers.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from typing import Any

import numpy
import openai
import pytest
from prometheus_client.parser import text_string_to_metric_families

STARTUP_S = 60.0
WAIT_S = 60.0


class Served:
    """A running `idlewick serve` subprocess."""

    def __init__(self, process: subprocess.Popen[str], url: str, log: Any) -> None:
        self.process = process
        self.url = url
        self.host, port = url.removeprefix("http://").rsplit(":", 1)
        self.port = int(port)
        self._log = log

    def client(self, **options: Any) -> openai.OpenAI:
        options.setdefault("api_key", "unused")
        return openai.OpenAI(base_url=self.url + "/v1", max_retries=0, timeout=WAIT_S, **options)

    def async_client(self, **options: Any) -> openai.AsyncOpenAI:
        options.setdefault("api_key", "unused")
        return openai.AsyncOpenAI(base_url=self.url + "/v1", max_retries=0, timeout=WAIT_S,
                                  **options)

    def request(self, method: str, path: str, body: bytes | str | None = None,
                headers: dict[str, str] | None = None) -> tuple[int, dict[str, str], bytes]:
        connection = http.client.HTTPConnection(self.host, self.port, timeout=WAIT_S)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def post(self, path: str, value: Any, **headers: str) -> tuple[int, dict[str, str], Any]:
        status, got, body = self.request("POST", path, json.dumps(value),
                                         {"Content-Type": "application/json", **headers})
        return status, got, json.loads(body) if body else None

    def metrics(self) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
        status, _, body = self.request("GET", "/metrics")
        assert status == 200
        return {(sample.name, tuple(sorted(sample.labels.items()))): sample.value
                for family in text_string_to_metric_families(body.decode())
                for sample in family.samples}

    def cancelled(self) -> float:
        return sum(value for (name, _), value in self.metrics().items()
                   if name == "idlewick_tasks_cancelled_total")

    def workers(self, running: bool) -> None:
        status, _, _ = self.post("/debug/workers", {"running": running})
        assert status == 200

    def log(self) -> str:
        self._log.flush()
        self._log.seek(0)
        return str(self._log.read())


@contextlib.contextmanager
def serve(tmp_path: Any, *args: str) -> Iterator[Served]:
    """Starts `python -m idlewick serve --port 0 ARGS` and waits for its
    "listening on" line; stops it by its process id at the end."""
    log = open(tmp_path / f"serve-{time.monotonic_ns()}.log", "w+")  # noqa: SIM115
    process = subprocess.Popen(
        [sys.executable, "-m", "idlewick", "serve", "--port", "0", *args],
        stdout=subprocess.PIPE, stderr=log, text=True, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        assert process.stdout is not None
        line = process.stdout.readline()
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        assert match, (line, log.read())
        yield Served(process, match.group(1), log)
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(WAIT_S)
        if process.stdout is not None:
            process.stdout.close()
        log.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Served]:
    with serve(tmp_path_factory.mktemp("serve"), "--test-controls", "--max-body", "65536",
               "--shutdown-timeout", "1") as served:
        yield served


def plain_chat(messages: list[dict[str, str]]) -> str:
    """The echo build's answer to a chat: the conversation in the plain format."""
    return "".join(f"{m['role']}: {m['content']}\n" for m in messages) + "assistant: "


# --- endpoints -----------------------------------------------------------------------------

def test_models_lists_echo(server: Served) -> None:
    with server.client() as client:
        models = client.models.list()
        assert [m.id for m in models.data] == ["echo"]
        assert client.models.retrieve("echo").id == "echo"
        with pytest.raises(openai.NotFoundError):
            client.models.retrieve("gpt-none")


def test_chat_plain_and_streamed_give_the_same_answer(server: Served) -> None:
    messages = [{"role": "system", "content": "Be brief."},
                {"role": "user", "content": "Hello, idle machine! ✓"}]
    with server.client() as client:
        plain = client.chat.completions.create(model="echo", messages=messages,  # type: ignore[arg-type]
                                               max_tokens=32, temperature=0, seed=7)
        answer = plain.choices[0].message.content
        assert answer == plain_chat(messages)
        assert plain.choices[0].finish_reason == "stop"
        assert plain.object == "chat.completion" and plain.model == "echo"
        assert plain.usage is not None and plain.usage.completion_tokens > 0
        assert plain.usage.total_tokens == plain.usage.prompt_tokens + plain.usage.completion_tokens

        stream = client.chat.completions.create(
            model="echo", messages=messages, stream=True,  # type: ignore[arg-type]
            stream_options={"include_usage": True})
        chunks = list(stream)
        pieces = [c.choices[0].delta.content or "" for c in chunks if c.choices]
        assert "".join(pieces) == answer
        assert chunks[0].choices[0].delta.role == "assistant"
        assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "stop"
        assert chunks[-1].choices == [] and chunks[-1].usage is not None


def test_stream_ends_with_done(server: Served) -> None:
    status, headers, body = server.request(
        "POST", "/v1/chat/completions",
        json.dumps({"model": "echo", "stream": True,
                    "messages": [{"role": "user", "content": "hi"}]}),
        {"Content-Type": "application/json"})
    assert status == 200 and headers["content-type"].startswith("text/event-stream")
    events = [line for line in body.decode().split("\n\n") if line]
    assert all(e.startswith("data: ") for e in events)
    assert events[-1] == "data: [DONE]"


def test_completions_plain_streamed_and_stopped(server: Served) -> None:
    with server.client() as client:
        done = client.completions.create(model="echo", prompt="Once upon a time", max_tokens=16)
        assert done.choices[0].text == "Once upon a time"
        assert done.object == "text_completion"
        streamed = client.completions.create(model="echo", prompt="Once upon a time",
                                             stream=True)
        assert "".join(c.choices[0].text for c in streamed if c.choices) == "Once upon a time"
        stopped = client.completions.create(model="echo", prompt="Once upon a time",
                                            stop=["upon"])
        assert stopped.choices[0].text == "Once "
        assert stopped.choices[0].finish_reason == "stop"
        streamed = client.completions.create(model="echo", prompt="Once upon a time",
                                             stop="a t", stream=True)
        assert "".join(c.choices[0].text for c in streamed if c.choices) == "Once upon "
        many = client.completions.create(model="echo", prompt=["one", "two", "three"])
        assert [(c.index, c.text) for c in many.choices] == [(0, "one"), (1, "two"), (2, "three")]


@pytest.mark.parametrize("text", [
    'a "quoted" back\\slash',
    "lines\nand\ttabs\r\u0001\u001f",
    "non-ASCII: ✓ é 漢字 🙂",
    "</script>\u2028\u2029",
], ids=["quotes", "control", "unicode", "separators"])
def test_answers_carry_any_text_intact(server: Served, text: str) -> None:
    with server.client() as client:
        done = client.completions.create(model="echo", prompt=text, max_tokens=64)
        assert done.choices[0].text == text
        messages = [{"role": "user", "content": text}]
        chat = client.chat.completions.create(
            model="echo", messages=messages)  # type: ignore[arg-type]
        assert chat.choices[0].message.content == plain_chat(messages)


def test_embeddings_a_list_in_vectors_out_in_order(server: Served) -> None:
    inputs = [f"text number {i}" for i in range(20)]
    with server.client() as client:
        # The client asks for base64 unless told otherwise, and decodes it.
        got = client.embeddings.create(model="echo", input=inputs)
        assert [d.index for d in got.data] == list(range(20))
        for text, item in zip(inputs, got.data, strict=True):
            assert item.embedding == [float(b) for b in text.encode()]
        one = client.embeddings.create(model="echo", input="abc", encoding_format="float")
        assert one.data[0].embedding == [97.0, 98.0, 99.0]
    status, _, body = server.post("/v1/embeddings", {"input": ["xy"],
                                                      "encoding_format": "base64"})
    assert status == 200
    vector = numpy.frombuffer(base64.b64decode(body["data"][0]["embedding"]), dtype="<f4")
    assert vector.tolist() == [120.0, 121.0]


def test_health_and_metrics(server: Served) -> None:
    status, _, body = server.request("GET", "/health")
    assert status == 200 and json.loads(body)["status"] == "ok"
    with server.client() as client:
        client.completions.create(model="echo", prompt="count me")
    samples = server.metrics()
    assert samples[("idlewick_http_requests_total",
                    (("endpoint", "/v1/completions"), ("status", "200")))] >= 1
    assert samples[("idlewick_http_request_duration_seconds_count",
                    (("endpoint", "/v1/completions"),))] >= 1
    assert ("idlewick_http_time_to_first_token_seconds_count",
            (("endpoint", "/v1/completions"),)) in samples
    assert ("idlewick_tasks_completed_total", (("device", "cpu"),)) in samples
    assert ("idlewick_pending_futures", ()) in samples


def test_one_log_line_per_request(server: Served) -> None:
    marker = f"/v1/models?{time.monotonic_ns()}"
    server.request("GET", marker)
    time.sleep(0.2)
    lines = [line for line in server.log().splitlines() if '"GET /v1/models" 200' in line]
    assert lines, server.log()


# --- conversations -------------------------------------------------------------------------

def test_a_conversation_goes_back_to_its_session(server: Served) -> None:
    before = server.metrics()
    reused = ("idlewick_http_conversations_reused_total", ())
    messages = [{"role": "system", "content": f"conversation {time.monotonic_ns()}"}]
    with server.client() as client:
        for turn in range(4):
            messages.append({"role": "user", "content": f"turn {turn}"})
            answer = client.chat.completions.create(model="echo", messages=messages)  # type: ignore[arg-type]
            text = answer.choices[0].message.content
            assert text == plain_chat(messages)
            messages.append({"role": "assistant", "content": text or ""})
    after = server.metrics()
    # Turns 2 to 4 extended the conversation served before.
    assert after[reused] - before.get(reused, 0) >= 3
    assert re.search(r"reused_messages=5\b", server.log()), server.log()


# --- errors --------------------------------------------------------------------------------

def error_of(body: Any) -> dict[str, Any]:
    assert set(body) == {"error"}, body
    error = body["error"]
    assert set(error) == {"message", "type", "param", "code"}, error
    assert isinstance(error["message"], str) and error["message"]
    return dict(error)


@pytest.mark.parametrize(("body", "param"), [
    ({"messages": []}, "messages"),
    ({"model": "echo"}, "messages"),
    ({"messages": "hi"}, "messages"),
    ({"messages": [{"role": "user", "content": "hi"}], "max_tokens": "ten"}, "max_tokens"),
    ({"messages": [{"role": "user", "content": "hi"}], "temperature": "hot"}, "temperature"),
    ({"messages": [{"role": "user", "content": "hi"}], "stream": "yes"}, "stream"),
    ({"messages": [{"role": "user", "content": "hi"}], "stop": 5}, "stop"),
    ({"messages": [{"role": "user", "content": "hi"}], "max_tokens": 0}, "max_tokens"),
    ({"messages": [{"role": "user", "content": "hi"}], "max_tokens": 2**31}, "max_tokens"),
    ({"messages": [{"role": "user", "content": "hi"}], "max_completion_tokens": 1e30},
     "max_completion_tokens"),
    ({"messages": [{"role": "user", "content": "hi"}], "top_k": 2**40}, "top_k"),
    ({"messages": [{"role": "wizard", "content": "hi"}]}, "messages[0].role"),
    ({"messages": [{"role": "user", "content": 3}]}, "messages[0].content"),
])
def test_bad_chat_requests_get_400_with_the_openai_error_body(server: Served, body: Any,
                                                              param: str) -> None:
    status, _, answer = server.post("/v1/chat/completions", body)
    assert status == 400
    error = error_of(answer)
    assert error["type"] == "invalid_request_error" and error["param"] == param
    assert param in error["message"]
    assert "incompatible function arguments" not in error["message"]
    assert not re.search(r"0x[0-9a-f]{6,}", error["message"]), error["message"]


def test_malformed_json_gets_400(server: Served) -> None:
    lone_surrogate = {"/v1/chat/completions":
                      '{"messages": [{"role": "user", "content": "a\\ud800"}]}',
                      "/v1/completions": '{"prompt": "a\\udfff b"}',
                      "/v1/embeddings": '{"input": ["ok", "\\uD83D"]}'}
    sent = [("/v1/chat/completions", raw) for raw in ('{"messages": [', "[1, 2]", "\xff")]
    for path, raw in sent + list(lone_surrogate.items()):
        status, _, body = server.request("POST", path, raw.encode("latin-1"),
                                         {"Content-Type": "application/json"})
        assert status == 400, (path, raw)
        assert error_of(json.loads(body))["code"] == "invalid_json"
    with server.client() as client, pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model="echo", messages=[])
    assert refused.value.status_code == 400 and refused.value.param == "messages"


def test_a_body_over_the_limit_gets_413(server: Served) -> None:
    status, _, body = server.post("/v1/completions", {"prompt": "x" * 70_000})
    assert status == 413 and error_of(body)["code"] == "request_too_large"
    # Without a length given up front (chunked), the count of bytes read decides.
    connection = http.client.HTTPConnection(server.host, server.port, timeout=WAIT_S)
    try:
        chunks = iter([b'{"prompt": "', b"y" * 40_000, b"y" * 40_000, b'"}'])
        connection.request("POST", "/v1/completions", body=chunks,
                           headers={"Content-Type": "application/json"}, encode_chunked=True)
        response = connection.getresponse()
        assert response.status == 413
        error_of(json.loads(response.read()))
    finally:
        connection.close()


def test_unknown_path_gets_404_with_the_error_body(server: Served) -> None:
    status, _, body = server.request("GET", "/v1/nothing")
    assert status == 404 and error_of(json.loads(body))["code"] == "unknown_url"


def test_a_full_queue_gets_429_with_retry_after(tmp_path: Any) -> None:
    with serve(tmp_path, "--test-controls", "--max-queued", "2") as served:
        served.workers(False)

        async def fill() -> tuple[openai.RateLimitError, list[Any], Any]:
            async with served.async_client() as client:
                # --max-queued 2 per device: six tasks fill the three queues.
                waiting = [asyncio.ensure_future(client.completions.create(
                    model="echo", prompt=f"queued {i}")) for i in range(6)]
                await asyncio.sleep(1.0)
                try:
                    with pytest.raises(openai.RateLimitError) as refused:
                        await client.completions.create(model="echo", prompt="one too many")
                finally:
                    served.workers(True)
                done = await asyncio.gather(*waiting)
                # A list of inputs longer than the queues waits for its own
                # tasks rather than being refused.
                many = await client.embeddings.create(
                    model="echo", input=[str(i) for i in range(20)], encoding_format="float")
                prompts = await client.completions.create(
                    model="echo", prompt=[f"prompt {i}" for i in range(20)])
                assert [c.text for c in prompts.choices] == [f"prompt {i}" for i in range(20)]
                return refused.value, done, many

        refused, done, many = asyncio.run(fill())
        assert refused.status_code == 429
        assert int(refused.response.headers["retry-after"]) >= 1
        assert error_of(refused.response.json())["code"] == "queue_full"
        assert sorted(d.choices[0].text for d in done) == sorted(f"queued {i}" for i in range(6))
        assert [d.embedding for d in many.data] == [[float(ord(str(i)[0]))] + (
            [float(ord(str(i)[1]))] if i >= 10 else []) for i in range(20)]


def test_wrong_or_missing_key_gets_401(tmp_path: Any) -> None:
    with serve(tmp_path, "--api-key", "s3cret", "--max-sequences", "2") as served:
        with served.client(api_key="wrong") as client, \
                pytest.raises(openai.AuthenticationError) as refused:
            client.models.list()
        assert refused.value.status_code == 401
        assert error_of(refused.value.response.json())["code"] == "invalid_api_key"
        status, _, body = served.request("POST", "/v1/chat/completions", b"{}")
        assert status == 401
        error_of(json.loads(body))
        with served.client(api_key="s3cret") as client:
            assert client.models.list().data[0].id == "echo"
        status, _, _ = served.request("GET", "/health")
        assert status == 200
        assert "ignored" not in served.log()  # --max-sequences reached the scheduler


# --- cancellation and stopping -------------------------------------------------------------

def wait_for(condition: Any, what: str) -> None:
    deadline = time.monotonic() + WAIT_S
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def send_raw(served: Served, path: str, value: Any) -> socket.socket:
    """A request sent on a socket of its own, the answer left unread."""
    body = json.dumps(value)
    sock = socket.create_connection((served.host, served.port), timeout=WAIT_S)
    sock.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 f"Content-Length: {len(body.encode())}\r\n\r\n{body}".encode())
    return sock


def test_a_client_that_disconnects_cancels_its_task(server: Served) -> None:
    before = server.cancelled()
    gone = len(re.findall(r'"POST /v1/(chat/)?completions" 499', server.log()))
    server.workers(False)
    try:
        requests = [("/v1/chat/completions",
                     {"stream": True, "messages": [{"role": "user", "content": "never mind"}]}),
                    ("/v1/chat/completions",
                     {"messages": [{"role": "user", "content": "never mind"}]}),
                    ("/v1/completions", {"prompt": "never mind", "stream": True})]
        for path, value in requests:
            sock = send_raw(server, path, value)
            time.sleep(0.3)  # queued: the workers are stopped
            sock.close()
        # Each request ended at its client's disconnect, its task cancelled.
        wait_for(lambda: len(re.findall(r'"POST /v1/(chat/)?completions" 499',
                                        server.log())) >= gone + 3, "three 499 log lines")
    finally:
        server.workers(True)
    # A task cancelled in its queue is counted when its worker meets it.
    wait_for(lambda: server.cancelled() >= before + 3, "three cancelled tasks")
    with server.client() as client:  # the server goes on as before
        assert client.completions.create(model="echo", prompt="still here").choices[0].text \
            == "still here"


def test_sigterm_with_streams_in_flight_ends_cleanly(tmp_path: Any) -> None:
    with serve(tmp_path, "--test-controls", "--shutdown-timeout", "1") as served:
        # One stream answered in full, then streams that wait on stopped workers.
        with served.client() as client:
            done = client.chat.completions.create(
                model="echo", stream=True, messages=[{"role": "user", "content": "first"}])
            assert "first" in "".join(c.choices[0].delta.content or "" for c in done)
        served.workers(False)
        sockets = [send_raw(served, "/v1/chat/completions",
                            {"stream": True, "messages": [{"role": "user", "content": str(i)}]})
                   for i in range(4)]
        time.sleep(0.5)
        started = time.monotonic()
        served.process.send_signal(signal.SIGTERM)
        code = served.process.wait(WAIT_S)
        elapsed = time.monotonic() - started
        for sock in sockets:
            answer = sock.recv(65536)  # the server answered and closed: no hang
            assert answer.startswith(b"HTTP/1.1 503"), answer
            sock.close()
        assert code == 0, served.log()
        assert elapsed < 20, elapsed
        log = served.log()
        assert "stopped" in log and "Traceback" not in log, log


# --- load ----------------------------------------------------------------------------------

def test_64_streaming_clients_3_turns_each(server: Served) -> None:
    clients, turns = 64, 3

    async def conversation(client: openai.AsyncOpenAI, n: int) -> int:
        messages = [{"role": "system", "content": f"client {n}"}]
        for turn in range(turns):
            messages.append({"role": "user", "content": f"turn {turn} of client {n}"})
            stream = await client.chat.completions.create(
                model="echo", messages=messages, stream=True)  # type: ignore[arg-type]
            pieces = []
            finish = None
            async for chunk in stream:
                if chunk.choices:
                    pieces.append(chunk.choices[0].delta.content or "")
                    finish = chunk.choices[0].finish_reason or finish
            text = "".join(pieces)
            assert text == plain_chat(messages), (n, turn)
            assert finish == "stop"
            messages.append({"role": "assistant", "content": text})
        return turns

    async def load() -> list[int]:
        async with server.async_client() as client:
            return await asyncio.wait_for(
                asyncio.gather(*(conversation(client, n) for n in range(clients))), WAIT_S * 2)

    before = server.metrics()
    started = time.monotonic()
    assert asyncio.run(load()) == [turns] * clients
    assert time.monotonic() - started < WAIT_S * 2
    after = server.metrics()
    key = ("idlewick_http_requests_total", (("endpoint", "/v1/chat/completions"),
                                            ("status", "200")))
    assert after[key] - before.get(key, 0) == clients * turns
    # Every later turn went back to the session of its conversation.
    reused = ("idlewick_http_conversations_reused_total", ())
    assert after[reused] - before.get(reused, 0) == clients * (turns - 1)
