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
import resource
import select
import signal
import socket
import subprocess
import sys
import time
import types
from collections.abc import AsyncIterator, Iterator
from typing import Any

import idlewick
import numpy
import openai
import pytest
from idlewick import DeviceTelemetry
from idlewick.serve._app import printable
from idlewick.serve._conversations import Conversations
from idlewick.serve._streaming import Generation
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

    def metrics(self, **headers: str) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
        status, _, body = self.request("GET", "/metrics", headers=headers)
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


# --- connections that cannot be held for ever, and the stop ---------------------------------

def until_closed(sock: socket.socket) -> bytes:
    """What the server sends on `sock` until it closes the connection (a
    reset is a close too); the socket's timeout bounds the wait."""
    got = b""
    try:
        while chunk := sock.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    return got


def health(served: Served) -> int:
    return served.request("GET", "/health")[0]


# What each stalled client sends first, what it then trickles a byte at a
# time for as long as the connection is open (None: nothing), and the
# status it is answered with before the close (None: none, or a reset).
POST_HEAD = b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
STALLS = {
    "silent": (b"", None, None),
    "partial headers": (POST_HEAD, None, 408),
    "headers without the body": (POST_HEAD + b'Content-Length: 100\r\n\r\n{"prompt": "',
                                 None, 408),
    "idle after an answer": (b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", None, 200),
    # A deadline for each read would never come: a byte comes every 0.1 s.
    "headers trickled": (POST_HEAD + b"X-Pad: ", b"a", None),
    "body trickled": (POST_HEAD + b"Content-Length: 1000000\r\n\r\n", b"a", None),
}


def test_stalled_connections_are_closed_while_health_answers(tmp_path: Any) -> None:
    with serve(tmp_path, "--header-timeout", "1", "--body-timeout", "2",
               "--keepalive-timeout", "1", "--max-connections", "8") as served:
        socks = {}
        for name, (first, _, _) in STALLS.items():
            socks[name] = socket.create_connection((served.host, served.port), timeout=WAIT_S)
            socks[name].sendall(first)
        assert health(served) == 200  # beside the six stalled connections
        got = dict.fromkeys(STALLS, b"")
        open_ = dict(socks)
        deadline = time.monotonic() + WAIT_S
        try:
            while open_:
                assert time.monotonic() < deadline, f"still open: {sorted(open_)}"
                readable, _, _ = select.select(list(open_.values()), [], [], 0.1)
                for name, sock in list(open_.items()):
                    try:
                        if sock in readable:
                            chunk = sock.recv(65536)
                            got[name] += chunk
                            if not chunk:
                                del open_[name]
                        elif STALLS[name][1] is not None:
                            sock.send(STALLS[name][1])
                    except (ConnectionResetError, BrokenPipeError):
                        del open_[name]
        finally:
            for sock in socks.values():
                sock.close()
        for name, (_, _, status) in STALLS.items():
            if name.endswith("trickled"):  # the 408 may be lost to a reset
                assert got[name] == b"" or got[name].startswith(b"HTTP/1.1 408 "), got[name]
            elif status is None:
                assert got[name] == b"", (name, got[name])
            else:
                assert got[name].startswith(f"HTTP/1.1 {status} ".encode()), (name, got[name])
            if status == 408:
                body = json.loads(got[name].split(b"\r\n\r\n", 1)[1])
                assert error_of(body)["code"] == "request_timeout"
        assert health(served) == 200
        log = served.log()
        assert "Traceback" not in log, log


def test_a_connection_past_the_limit_gets_503_at_once(tmp_path: Any) -> None:
    with serve(tmp_path, "--header-timeout", "600", "--max-connections", "8") as served:
        # Eight connections that send nothing, held by the long header timeout.
        held = [socket.create_connection((served.host, served.port), timeout=WAIT_S)
                for _ in range(8)]
        try:
            status, headers, body = served.request("GET", "/health")
            assert status == 503 and headers["retry-after"] == "1"
            assert error_of(json.loads(body))["code"] == "too_many_connections"
            with served.client() as client, \
                    pytest.raises(openai.InternalServerError) as refused:
                client.models.list()
            assert refused.value.code == "too_many_connections"
            for sock in held[:2]:
                sock.close()
            wait_for(lambda: health(served) == 200, "a connection let in once two closed")
        finally:
            for sock in held:
                sock.close()
        assert "refused with 503" in served.log()


@contextlib.contextmanager
def open_files_limit(count: int) -> Iterator[None]:
    """This process's soft limit on open files lowered to `count`: a
    process started meanwhile keeps it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_the_default_limit_keeps_connections_within_the_open_files(tmp_path: Any) -> None:
    with contextlib.ExitStack() as stack:
        with open_files_limit(128):
            served = stack.enter_context(serve(tmp_path, "--header-timeout", "600"))
        # More idle connections than the process may open files: past the
        # limit the server refuses them rather than failing to accept.
        held = [stack.enter_context(
            socket.create_connection((served.host, served.port), timeout=WAIT_S))
            for _ in range(150)]
        status, _, body = served.request("GET", "/health")
        assert status == 503, body
        assert error_of(json.loads(body))["code"] == "too_many_connections"
        for sock in held:
            sock.close()
        wait_for(lambda: health(served) == 200, "/health once the connections closed")
        log = served.log()
        assert "Too many open files" not in log and "Traceback" not in log, log


def test_streams_past_the_shutdown_timeout_end_with_an_error_event(tmp_path: Any) -> None:
    # An answer of 12 MiB to a client that does not read it stalls its
    # stream in a write (the kernel takes in a few MiB for it), in flight
    # when the stop comes and past its timeout.
    prompt = "x" * (12 << 20)
    with serve(tmp_path, "--test-controls", "--shutdown-timeout", "1",
               "--max-body", str(64 << 20)) as served:
        raw = socket.create_connection((served.host, served.port), timeout=WAIT_S)
        body = json.dumps({"prompt": prompt, "stream": True}).encode()
        raw.sendall(b"POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    b"application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        response = http.client.HTTPResponse(raw)
        response.begin()
        assert response.status == 200
        with served.client() as client:
            stream = client.completions.create(model="echo", prompt=prompt, stream=True)
            # And a plain request waiting on stopped workers.
            served.workers(False)
            plain = send_raw(served, "/v1/completions", {"prompt": "queued"})
            wait_for(lambda: served.metrics()[("idlewick_http_requests_in_flight", ())] >= 4,
                     "three requests in flight beside /metrics")
            served.process.send_signal(signal.SIGTERM)
            wait_for(lambda: "still running at the shutdown timeout" in served.log(),
                     "the shutdown timeout")
            # Whole SSE events, then the error event, then [DONE]: no stream
            # ends as if it were whole.
            events = [e for e in response.read().decode().split("\n\n") if e]
            assert all(e.startswith("data: ") for e in events), events[-3:]
            assert events[-1] == "data: [DONE]"
            error = error_of(json.loads(events[-2].removeprefix("data: ")))
            assert error["code"] == "shutting_down" and error["type"] == "server_error"
            assert "finish_reason" not in "".join(events[-2:])
            assert all('"finish_reason":null' in e for e in events[:-2])
            pieces = []
            with pytest.raises(openai.APIError) as ended:
                for chunk in stream:
                    pieces.append(chunk.choices[0].text)
            assert ended.value.code == "shutting_down"
            assert prompt.startswith("".join(pieces))
        answer = until_closed(plain)
        assert answer.startswith(b"HTTP/1.1 503 "), answer
        assert error_of(json.loads(answer.split(b"\r\n\r\n", 1)[1]))["code"] == "shutting_down"
        for sock in (raw, plain):
            sock.close()
        assert served.process.wait(WAIT_S) == 0
        log = served.log()
        assert "stopped" in log and "Traceback" not in log, log


# --- kept conversations: a preference, within a tenant -----------------------------------

def queue_depths(served: Served) -> dict[str, float]:
    return {dict(labels)["device"]: value for (name, labels), value in served.metrics().items()
            if name == "idlewick_queue_depth"}


async def queued(served: Served, count: int, waiting: list[asyncio.Future[Any]]
                 ) -> dict[str, float]:
    """The queue depths once `count` tasks are queued; an error (a 429) as
    soon as one of the requests `waiting` ended, as only a refused one can
    while the workers are stopped."""
    deadline = time.monotonic() + WAIT_S
    while True:
        for future in waiting:
            if future.done():
                future.result()
                raise AssertionError("a request ended while the workers were stopped")
        depths = await asyncio.to_thread(queue_depths, served)
        if sum(depths.values()) == count:
            return depths
        assert time.monotonic() < deadline, f"timed out waiting for {count} queued tasks"
        await asyncio.sleep(0.05)


def chat_lines(served: Served, count: int) -> list[str]:
    """The log lines of the server's answered chats, once there are `count`."""
    def lines() -> list[str]:
        return [line for line in served.log().splitlines()
                if '"POST /v1/chat/completions" 200' in line]
    wait_for(lambda: len(lines()) >= count, f"{count} chat log lines")
    return lines()


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_a_full_preferred_device_leaves_the_chat_to_routing(tmp_path: Any, stream: bool) -> None:
    system = {"role": "system", "content": "One system prompt for every chat."}
    first = [system, {"role": "user", "content": "first"}]
    follow_up = [*first, {"role": "assistant", "content": plain_chat(first)},
                 {"role": "user", "content": "next"}]
    news = [[system, {"role": "user", "content": f"new {i}"}] for i in range(5)]
    with serve(tmp_path, "--test-controls", "--max-queued", "2") as served:
        with served.client() as client:
            client.chat.completions.create(model="echo", messages=first)  # type: ignore[arg-type]
        match = re.search(r"device=(\w+)", chat_lines(served, 1)[0])
        assert match, served.log()
        kept_on = match.group(1)
        served.workers(False)

        async def fill() -> list[Any]:
            async with served.async_client() as client:
                waiting: list[asyncio.Future[Any]] = []

                async def answer(messages: list[dict[str, str]]) -> str | None:
                    got: Any = await client.chat.completions.create(
                        model="echo", messages=messages, stream=stream)  # type: ignore[arg-type]
                    if not stream:
                        return got.choices[0].message.content
                    return "".join([c.choices[0].delta.content or "" async for c in got
                                    if c.choices])

                def send(messages: list[dict[str, str]]) -> None:
                    waiting.append(asyncio.ensure_future(answer(messages)))

                try:
                    # New chats sharing the kept one's system prompt go to its
                    # device while it has room...
                    for messages in news[:2]:
                        send(messages)
                        await queued(served, len(waiting), waiting)
                    assert (await asyncio.to_thread(queue_depths, served))[kept_on] == 2
                    # ...and elsewhere once it is full, the kept conversation's
                    # own next turn too.
                    for messages in [follow_up, *news[2:]]:
                        send(messages)
                        depths = await queued(served, len(waiting), waiting)
                        assert depths[kept_on] == 2, depths
                    assert set(depths.values()) == {2}, depths
                    # Every device full: now a chat is refused.
                    with pytest.raises(openai.RateLimitError) as refused:
                        await answer(news[0])
                    assert refused.value.status_code == 429
                finally:
                    served.workers(True)
                    answers = await asyncio.gather(*waiting, return_exceptions=True)
                return answers

        answers = asyncio.run(fill())
        sent = [*news[:2], follow_up, *news[2:]]
        assert answers == [plain_chat(m) for m in sent]


class Placing:
    """A stand-in scheduler for Conversations: routing sends every new
    session to `routed`, and a turn begun on a device of `full` is refused
    as a full queue is. `queued` gives the queue depths telemetry shows."""

    def __init__(self, routed: str, queued: dict[str, int]) -> None:
        self.routed = routed
        self.full: set[str] = set()
        self.queued = queued
        self.tried: list[str] = []
        self.sessions: list[Any] = []

    def session(self, device: str | None = None) -> Any:
        session = types.SimpleNamespace(device=device, closed=False)
        session.close = lambda: setattr(session, "closed", True)
        self.sessions.append(session)
        return session

    def telemetry(self) -> dict[str, DeviceTelemetry]:
        return {device: DeviceTelemetry(device, True, False, 0.0, depth, 1.0, 0, 0)
                for device, depth in self.queued.items()}

    def begin(self, session: Any) -> str:
        if session.device is None:
            session.device = self.routed
        self.tried.append(session.device)
        if session.device in self.full:
            raise idlewick.QueueFull("queue full")
        return str(session.device)


SYSTEM = ("system", "shared")
KEPT = (SYSTEM, ("user", "kept"))


# (whether the request extends the kept conversation, routing's pick, the
# full devices, the devices tried in order; the last one takes the turn,
# or none does).
PLACINGS = [
    (False, "cpu", set(), ["dgpu"]),
    (False, "cpu", {"dgpu"}, ["dgpu", "cpu"]),
    (False, "dgpu", {"dgpu"}, ["dgpu", "dgpu", "igpu"]),
    (False, "dgpu", {"dgpu", "igpu"}, ["dgpu", "dgpu", "igpu", "cpu"]),
    (True, "cpu", set(), ["dgpu"]),
    (True, "cpu", {"dgpu"}, ["dgpu", "cpu"]),
    (True, "dgpu", {"dgpu", "igpu"}, ["dgpu", "dgpu", "igpu", "cpu"]),
    (True, "igpu", {"cpu", "igpu", "dgpu"}, ["dgpu", "igpu", "cpu"]),
]


@pytest.mark.parametrize(("extends", "routed", "full", "tried"), PLACINGS)
def test_a_kept_conversations_device_is_tried_first_then_routing_then_any_with_room(
        extends: bool, routed: str, full: set[str], tried: list[str]) -> None:
    placing = Placing(routed, {"cpu": 1, "igpu": 0, "dgpu": 2})
    conversations = Conversations(placing)  # type: ignore[arg-type]
    tenant = (None, "")
    kept, _, _ = conversations.acquire(tenant, KEPT, placing.begin)
    placing.sessions[0].device = "dgpu"  # the kept conversation's turn ran there
    conversations.release(kept, KEPT, "answer", True)
    placing.full, placing.tried = full, []
    messages = (*KEPT, ("assistant", "answer"), ("user", "more")) if extends else (
        SYSTEM, ("user", "new"))
    if set(tried) <= full:
        with pytest.raises(idlewick.QueueFull):
            conversations.acquire(tenant, messages, placing.begin)
        assert len(conversations) == 1 and not kept.busy
    else:
        conversation, held, device = conversations.acquire(tenant, messages, placing.begin)
        assert device == tried[-1]
        assert (conversation is kept, held) == ((True, 3) if device == "dgpu" and extends
                                                else (False, 0))
        assert conversations.reused == (conversation is kept)
    assert placing.tried == tried
    # Sessions refused are closed at once; the kept one stays open.
    assert [s.closed for s in placing.sessions[1:]] == [d in full for d in
                                                        placing.tried[extends:]]
    assert not placing.sessions[0].closed


def test_another_tenants_conversation_is_neither_extended_nor_preferred() -> None:
    placing = Placing("cpu", {"cpu": 0, "igpu": 0, "dgpu": 0})
    conversations = Conversations(placing)  # type: ignore[arg-type]
    owner = (0, "alice")
    kept, _, _ = conversations.acquire(owner, KEPT, placing.begin)
    placing.sessions[0].device = "dgpu"
    conversations.release(kept, KEPT, "answer", True)
    follow_up = (*KEPT, ("assistant", "answer"), ("user", "more"))
    # Another key, another user, no key: each goes where routing sends it.
    for tenant in [(1, "alice"), (0, "bob"), (None, "alice"), (0, "")]:
        placing.tried = []
        conversation, held, _ = conversations.acquire(tenant, follow_up, placing.begin)
        assert (conversation is kept, held, placing.tried) == (False, 0, ["cpu"]), tenant
        conversations.release(conversation, follow_up, "theirs", True)
    assert conversations.reused == 0
    placing.tried = []
    conversation, held, _ = conversations.acquire(owner, follow_up, placing.begin)
    assert (conversation is kept, held, placing.tried) == (True, 3, ["dgpu"])
    assert conversations.reused == 1


# (server options, key file lines or None, tenant A, tenant B): A and B are
# (API key, user) pairs of different tenants.
TENANTS = [
    ((), None, ("unused", "alice"), ("unused", "bob")),
    ((), None, ("unused", "alice"), ("unused", None)),
    (("--api-key", "k1"), None, ("k1", "alice"), ("k1", "bob")),
    ((), ["# two tenants", "", "k1", "  k2  "], ("k1", None), ("k2", None)),
    (("--api-key", "k2"), ["k1"], ("k1", "same"), ("k2", "same")),
]


@pytest.mark.parametrize(("options", "key_file", "a", "b"), TENANTS,
                         ids=["users", "user-and-none", "users-one-key", "keys", "keys-same-user"])
def test_a_conversation_is_met_only_by_its_own_tenant(
        tmp_path: Any, options: tuple[str, ...], key_file: list[str] | None,
        a: tuple[str, str | None], b: tuple[str, str | None]) -> None:
    args = list(options)
    if key_file is not None:
        path = tmp_path / "keys"
        path.write_text("\n".join(key_file) + "\n")
        args += ["--api-key-file", str(path)]
    first = [{"role": "system", "content": "Keep this between us."},
             {"role": "user", "content": "my secret"}]
    guess = [*first, {"role": "assistant", "content": plain_chat(first)},
             {"role": "user", "content": "go on"}]
    reused = ("idlewick_http_conversations_reused_total", ())
    with serve(tmp_path, *args) as served:
        sent = 0

        def chat(tenant: tuple[str, str | None], messages: list[dict[str, str]]) -> str:
            """The reused_messages of the chat's log line."""
            nonlocal sent
            key, user = tenant
            extra: dict[str, Any] = {} if user is None else {"user": user}
            with served.client(api_key=key) as client:
                answer = client.chat.completions.create(
                    model="echo", messages=messages, **extra)  # type: ignore[arg-type]
            assert answer.choices[0].message.content == plain_chat(messages)
            sent += 1
            match = re.search(r"reused_messages=(\d+)", chat_lines(served, sent)[-1])
            assert match, served.log()
            return match.group(1)

        def count() -> float:
            return served.metrics(Authorization=f"Bearer {a[0]}")[reused]

        assert chat(a, first) == "0"
        before = count()
        # B sends what A would send next: it meets nothing of A's.
        assert chat(b, guess) == "0"
        assert count() == before
        # A's own next turn goes back to A's conversation.
        assert chat(a, guess) == "3"
        assert count() == before + 1
        samples = served.metrics(Authorization=f"Bearer {a[0]}")
        several_keys = a[0] != b[0]
        # The devices' prompt counts (decoded, found decoded) would tell one
        # key's holder what another's prompts share with its own.
        assert any(name == "idlewick_prompt_tokens_reused_total" for name, _ in samples) \
            is not several_keys


def test_api_keys_from_a_file_and_the_command_line(tmp_path: Any) -> None:
    keys = tmp_path / "keys"
    keys.write_text("# one key a line\n\nfirst-key\n\tsecond-key \n")
    with serve(tmp_path, "--api-key-file", str(keys), "--api-key", "third-key") as served:
        for key, allowed in [("first-key", True), ("second-key", True), ("third-key", True),
                             ("# one key a line", False), ("", False), ("first", False)]:
            status, _, _ = served.request("GET", "/v1/models",
                                          headers={"Authorization": f"Bearer {key}"})
            assert status == (200 if allowed else 401), key
    empty = tmp_path / "empty"
    empty.write_text("# no key yet\n\n")
    for path in (empty, tmp_path / "missing"):
        refused = subprocess.run(
            [sys.executable, "-m", "idlewick", "serve", "--port", "0", "--api-key-file",
             str(path)], capture_output=True, text=True, timeout=WAIT_S, check=False)
        assert refused.returncode == 2, refused.stderr
        assert str(path) in refused.stderr


@pytest.mark.parametrize(("user", "code"), [
    (7, "invalid_type"),
    (["alice"], "invalid_type"),
    ("u" * 257, "string_above_max_length"),
])
def test_a_bad_user_gets_400(server: Served, user: Any, code: str) -> None:
    status, _, body = server.post("/v1/chat/completions", {
        "messages": [{"role": "user", "content": "hi"}], "user": user})
    assert status == 400
    error = error_of(body)
    assert error["param"] == "user" and error["code"] == code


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


# --- bounded work, refusals and the log ----------------------------------------------------

class Pieces:
    """A Stream's stand-in for Generation: hands out `pieces` one at a time,
    noting how many it has handed out and the most text the generation held
    back between two."""

    def __init__(self, pieces: list[str]) -> None:
        self.pieces = pieces
        self.fed = 0
        self.cancelled = False
        self.generation: Generation | None = None
        self.most_held = 0

    def __aiter__(self) -> AsyncIterator[str]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[str]:
        for piece in self.pieces:
            if self.generation is not None:
                self.most_held = max(self.most_held, len(self.generation._held))
            self.fed += 1
            yield piece

    def result(self, timeout: float) -> None:
        return None

    def cancel(self) -> bool:
        self.cancelled = True
        return True


def generate(pieces: list[str], stops: tuple[str, ...]) -> tuple[Generation, Pieces,
                                                                  list[tuple[int, str]]]:
    """A generation of `pieces` run to its end: each text it handed out, with
    the count of pieces taken by then."""
    stream = Pieces(pieces)
    generation = Generation(stream, stops)  # type: ignore[arg-type]
    stream.generation = generation

    async def run() -> list[tuple[int, str]]:
        handed = []
        while (text := await generation.next()) is not None:
            handed.append((stream.fed, text))
        return handed

    return generation, stream, asyncio.run(run())


def stopped_text(pieces: list[str], stops: tuple[str, ...]) -> tuple[str, bool]:
    """The answer, simply: the first piece that completes a stop string ends
    the text where the earliest stop string in it starts."""
    received = ""
    for piece in pieces:
        received += piece
        starts = [received.find(stop) for stop in stops if stop in received]
        if starts:
            return received[:min(starts)], True
    return received, False


def given_out(received: str, stops: tuple[str, ...]) -> str:
    """What may be handed out of `received` (holding no stop string): all but
    its longest end that begins a stop string."""
    held = max((length for stop in stops for length in range(1, len(stop))
                if received.endswith(stop[:length])), default=0)
    return received[:len(received) - held]


STOP_CASES = {
    "split across pieces": (["Hello wo", "rld", " again"], ("world",)),
    "the earliest of several": (["one two three four"], ("four", "two", "three")),
    "overlapping, the longer starting first": (["ab", "cd"], ("abcd", "bc")),
    "overlapping, the one listed last starting first": (["ab", "cd"], ("bc", "abcd")),
    "overlapping, complete in different pieces": (["abc", "d"], ("abcd", "bc")),
    "overlapping itself": (list("aaaab"), ("aab",)),
    "at the start": (["STOP and more"], ("STOP",)),
    "a whole piece": (["a", "STOP", "b"], ("STOP",)),
    "none, a held end given out at the end": (["xyz ab", "c ab"], ("abd",)),
    "a begun stop that turns away": (["ab", "ac", "abab"], ("abc", "abd")),
    "one character at a time": (list("the end is near"), ("is n", "near")),
    "the longest in one piece": (["x" * 300 + "S" * 256 + "tail"], ("S" * 256,)),
    "the longest, seven characters a piece": (
        [("x" * 300 + "S" * 255 + "T" + "S" * 256)[i:i + 7] for i in range(0, 812, 7)],
        ("S" * 256, "T" * 256)),
    "non-ASCII across pieces": (["naïve ✓", "🙂 done"], ("✓🙂",)),
    "no stop strings": (["plain ", "text"], ()),
}


@pytest.mark.parametrize(("pieces", "stops"), STOP_CASES.values(), ids=STOP_CASES.keys())
def test_stop_strings_end_the_text_as_a_reference_says(pieces: list[str],
                                                       stops: tuple[str, ...]) -> None:
    generation, stream, handed = generate(pieces, stops)
    text, stopped = stopped_text(pieces, stops)
    assert (generation.text, generation.stopped) == (text, stopped)
    assert "".join(t for _, t in handed) == text and all(t for _, t in handed)
    assert stream.cancelled == stopped  # the task is cancelled at its stop
    # Each text went out as soon as no stop string could begin in it.
    out = ""
    for fed, piece in handed[:-1] if stopped else handed:
        out += piece
        received = "".join(pieces[:fed])
        assert out == given_out(received, stops) or fed == len(pieces), (fed, out)


@pytest.mark.parametrize("size", [1, 3, 200, 5000])
def test_stop_matching_works_in_proportion_to_the_text(size: int) -> None:
    # Stop strings of the longest length, whose starts the text keeps
    # beginning without ever completing one: the most there is to hold back.
    stops = ("a" * 255 + "b", "ab" * 128, "c" * 256, ("a" * 127 + "b") * 2)
    text = ("a" * 300 + "c" * 255 + "ab" * 127 + "x") * 30
    assert not any(stop in text for stop in stops)
    pieces = [text[i:i + size] for i in range(0, len(text), size)]
    generation, stream, _ = generate(pieces, stops)
    assert generation.text == text and not generation.stopped
    assert 0 < stream.most_held <= 255
    # Rescanning what came before each piece would take about
    # len(text) * len(pieces) / 2 steps.
    assert generation.match_steps <= 4 * len(stops) * len(text), generation.match_steps


def bulk(path: str) -> dict[str, Any]:
    """A legal request to `path` that the rows below change one field of."""
    return {"/v1/chat/completions": {"messages": [{"role": "user", "content": "hi"}]},
            "/v1/completions": {"prompt": "hi"},
            "/v1/embeddings": {"input": "hi"}}[path]


CHAT, COMPLETIONS, EMBEDDINGS = "/v1/chat/completions", "/v1/completions", "/v1/embeddings"


@pytest.mark.parametrize(("path", "fields", "param", "code"), [
    (CHAT, {"messages": [0] * 4097}, "messages", "array_above_max_length"),
    (CHAT, {"stop": ["a", "b", "c", "d", "e"]}, "stop", "array_above_max_length"),
    (CHAT, {"stop": "s" * 257}, "stop", "string_above_max_length"),
    (CHAT, {"stop": ["ok", "s" * 257]}, "stop", "string_above_max_length"),
    (CHAT, {"stop": ""}, "stop", "invalid_value"),
    (CHAT, {"stop": ["ok", ""]}, "stop", "invalid_value"),
    (CHAT, {"n": 2}, "n", "invalid_value"),
    (CHAT, {"max_tokens": 513}, "max_tokens", "invalid_value"),
    (CHAT, {"max_completion_tokens": 513}, "max_completion_tokens", "invalid_value"),
    (CHAT, {"seed": 2**64}, "seed", "invalid_value"),
    (CHAT, {"seed": -(2**63) - 1}, "seed", "invalid_value"),
    (CHAT, {"temperature": 2.5}, "temperature", "invalid_value"),
    (CHAT, {"top_p": 0}, "top_p", "invalid_value"),
    (CHAT, {"top_k": -1}, "top_k", "invalid_value"),
    (CHAT, {"tools": [{"type": "function", "function": {"name": "f"}}]}, "tools",
     "unsupported_parameter"),
    (CHAT, {"tools": {}}, "tools", "invalid_type"),
    (CHAT, {"tool_choice": "required"}, "tool_choice", "unsupported_parameter"),
    (CHAT, {"functions": [{"name": "f"}]}, "functions", "unsupported_parameter"),
    (CHAT, {"logprobs": True}, "logprobs", "unsupported_parameter"),
    (CHAT, {"logprobs": "yes"}, "logprobs", "invalid_type"),
    (CHAT, {"top_logprobs": 2}, "top_logprobs", "unsupported_parameter"),
    (COMPLETIONS, {"prompt": ["p"] * 129}, "prompt", "array_above_max_length"),
    (COMPLETIONS, {"stop": ["x"] * 5}, "stop", "array_above_max_length"),
    (COMPLETIONS, {"max_tokens": 513}, "max_tokens", "invalid_value"),
    (COMPLETIONS, {"logprobs": 0}, "logprobs", "unsupported_parameter"),
    (COMPLETIONS, {"logprobs": 5}, "logprobs", "unsupported_parameter"),
    (EMBEDDINGS, {"input": ["a"] * 2049}, "input", "array_above_max_length"),
    (EMBEDDINGS, {"input": ["a", ""]}, "input", "invalid_value"),
])
def test_a_field_out_of_bounds_or_not_served_gets_400_naming_it(
        server: Served, path: str, fields: dict[str, Any], param: str, code: str) -> None:
    status, _, answer = server.post(path, {**bulk(path), **fields})
    assert status == 400, answer
    error = error_of(answer)
    assert (error["type"], error["param"], error["code"]) == (
        "invalid_request_error", param, code), error
    assert param in error["message"]


def test_the_answer_length_limit_says_the_option_that_raises_it(server: Served) -> None:
    with server.client() as client, pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model="echo", max_tokens=600,
                                       messages=[{"role": "user", "content": "hi"}])
    assert refused.value.param == "max_tokens"
    assert "512" in refused.value.message and "--max-tokens" in refused.value.message


@pytest.mark.parametrize(("path", "fields"), [
    (CHAT, {"tools": [], "tool_choice": "none", "logprobs": False, "top_logprobs": 0}),
    (CHAT, {"tool_choice": "auto", "response_format": {"type": "text"}}),
    (CHAT, {"stop": ["s" * 256, "t" * 256, "u" * 256, "v" * 256], "max_tokens": 512}),
    (CHAT, {"seed": 2**64 - 1, "temperature": 2, "top_p": 1, "top_k": 0, "n": 1}),
    (CHAT, {"seed": -(2**63), "max_completion_tokens": 1}),
    (COMPLETIONS, {"logprobs": None, "prompt": ["p"] * 128, "stop": []}),
    (COMPLETIONS, {"logprobs": False, "max_tokens": 512}),
    (EMBEDDINGS, {"input": ["a"] * 2048}),
])
def test_a_field_at_its_bound_is_served(server: Served, path: str,
                                        fields: dict[str, Any]) -> None:
    status, _, answer = server.post(path, {**bulk(path), **fields})
    assert status == 200, answer
    if path == CHAT:
        assert answer["choices"][0]["message"]["content"] == plain_chat(
            [{"role": "user", "content": "hi"}])
    elif path == COMPLETIONS:
        assert [c["text"] for c in answer["choices"]] == fields.get("prompt", ["hi"])
    else:
        assert len(answer["data"]) == len(fields["input"])


def test_the_max_tokens_option_raises_the_limit(tmp_path: Any) -> None:
    messages = [{"role": "user", "content": str(i)} for i in range(4096)]
    with serve(tmp_path, "--max-tokens", "1000") as served, served.client() as client:
        done = client.chat.completions.create(model="echo", max_tokens=1000,
                                              messages=messages)  # type: ignore[arg-type]
        assert done.choices[0].message.content == plain_chat(messages)
        with pytest.raises(openai.BadRequestError) as refused:
            client.completions.create(model="echo", prompt="hi", max_tokens=1001)
        assert refused.value.param == "max_tokens" and "1000" in refused.value.message


def test_a_stop_string_at_its_longest_ends_a_stream(server: Served) -> None:
    stop = "S" * 255 + "T"
    with server.client() as client:
        streamed = client.completions.create(model="echo", prompt="x" * 300 + stop + "after",
                                             stop=["S" * 256, stop], stream=True)
        assert "".join(c.choices[0].text for c in streamed if c.choices) == "x" * 300


@pytest.mark.parametrize(("text", "shown"), [
    ("/v1/models", "/v1/models"),
    ("/a\nb\rc\x00\x7f", "/a\\x0ab\\x0dc\\x00\\x7f"),
    ('/back\\slash "quoted"', '/back\\\\slash \\x22quoted\\x22'),
    ("/é ✓ 漢字", "/é ✓ 漢字"),
    ("/\x85\u2028\u202e\U000e0001", "/\\x85\\u2028\\u202e\\U000e0001"),
])
def test_log_fields_are_one_printable_line(text: str, shown: str) -> None:
    assert printable(text) == shown
    assert len(printable(text).splitlines()) == 1


def test_a_path_that_decodes_to_a_newline_is_one_log_line(server: Served) -> None:
    marker = f"m{time.monotonic_ns()}"
    forged = '2026-01-01 00:00:00.000 127.0.0.1:1 "POST /v1/chat/completions" 200 0.1ms'
    path = ("/health%0A" + forged.replace(" ", "%20").replace('"', "%22")
            + f"%0D%0A%E2%80%A8{marker}")
    sock = socket.create_connection((server.host, server.port), timeout=WAIT_S)
    try:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 404"), answer
    finally:
        sock.close()
    wait_for(lambda: marker in server.log(), "the request's log line")
    lines = server.log().splitlines()
    assert [line for line in lines if marker in line or "2026-01-01" in line] == [
        line for line in lines if "/health\\x0a2026-01-01" in line], lines[-3:]
    mine = [line for line in lines if marker in line]
    assert len(mine) == 1 and "\\x0d\\x0a\\u2028" + marker in mine[0], mine
    assert not any(line.startswith("2026-01-01") for line in lines)
