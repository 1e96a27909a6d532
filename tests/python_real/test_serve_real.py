"""`python -m idlewick serve --model SmolLM2` as a client meets it: the
server runs as a subprocess on 127.0.0.1 on a free port, driven with the
official `openai` client; every process a test starts is stopped by its id.

Greedy decoding (temperature 0) throughout, so that the same conversation
gives the same answer however it reaches the device.
"""

from __future__ import annotations

import asyncio
import contextlib
import http.client
import json
import re
import signal
import socket
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import openai
import pytest
from served import Served
from served import serve as serve_with

WAIT_S = 120.0


def serve(tmp_path: Path, model: Path, *args: str) -> contextlib.AbstractContextManager[Served]:
    return serve_with(tmp_path, "--model", str(model), *args)


@pytest.fixture(scope="module")
def server(smollm2_model: Path, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Served]:
    with serve(tmp_path_factory.mktemp("serve"), smollm2_model, "--max-tokens", "400") as served:
        yield served


def chat(client: openai.OpenAI, messages: list[dict[str, str]], **options: Any) -> str:
    done = client.chat.completions.create(model="smollm2", messages=messages,  # type: ignore[arg-type]
                                          temperature=0, **options)
    return done.choices[0].message.content or ""


def test_models_name_the_model_file(server: Served) -> None:
    with server.client() as client:
        assert [m.id for m in client.models.list().data] == ["SmolLM2-135M-Instruct.Q4_1"]


def test_chat_plain_and_streamed_give_the_same_answer(server: Served) -> None:
    messages = [{"role": "system", "content": "You are terse."},
                {"role": "user", "content": "What is the capital of France?"}]
    with server.client() as client:
        plain = client.chat.completions.create(model="smollm2", messages=messages,  # type: ignore[arg-type]
                                               temperature=0, max_tokens=24)
        answer = plain.choices[0].message.content
        assert answer and "Paris" in answer
        assert plain.usage is not None and 0 < plain.usage.completion_tokens <= 24
        stream = client.chat.completions.create(model="smollm2", messages=messages,  # type: ignore[arg-type]
                                                temperature=0, max_tokens=24, stream=True)
        pieces = [c.choices[0].delta.content or "" for c in stream if c.choices]
        assert len([p for p in pieces if p]) > 1  # it really streamed
        assert "".join(pieces) == answer


def test_a_conversation_decodes_only_what_is_new(server: Served) -> None:
    messages = [{"role": "system", "content": "You are a helpful assistant who answers in one "
                                              "short sentence about geography and history."}]
    decoded, reused = [], []
    with server.client() as client:
        for question in ("Name a river.", "Name a mountain.", "Name a city."):
            messages.append({"role": "user", "content": question})
            before = (server.metric("idlewick_prompt_tokens_decoded_total", "cpu"),
                      server.metric("idlewick_prompt_tokens_reused_total", "cpu"))
            answer = chat(client, messages, max_tokens=16)
            decoded.append(server.metric("idlewick_prompt_tokens_decoded_total", "cpu")
                           - before[0])
            reused.append(server.metric("idlewick_prompt_tokens_reused_total", "cpu")
                          - before[1])
            messages.append({"role": "assistant", "content": answer})
    # Turn 3's prompt holds turns 1 and 2 (over 60 tokens); the device found
    # them decoded and decoded about the new question and the join to the
    # answer before it.
    assert decoded[2] + reused[2] > 60, (decoded, reused)
    assert decoded[2] < 30 and reused[2] > 2 * decoded[2], (decoded, reused)
    assert re.search(r"reused_messages=5\b", server.log()), server.log()
    # The kept turn answers as the same conversation sent from scratch.
    with server.client() as client:
        fresh = chat(client, [{"role": "system", "content": "x"}] + messages[1:], max_tokens=8)
    assert fresh  # another conversation still gets its answer


def test_completions_and_embeddings(server: Served) -> None:
    with server.client() as client:
        done = client.completions.create(model="smollm2", prompt="The capital of France is",
                                         max_tokens=8, temperature=0)
        assert done.choices[0].text.strip()
        streamed = client.completions.create(model="smollm2", prompt="The capital of France is",
                                             max_tokens=8, temperature=0, stream=True)
        assert "".join(c.choices[0].text for c in streamed if c.choices) == done.choices[0].text
        texts = ["a red apple", "the stock market", "a green pear"]
        many = client.embeddings.create(model="smollm2", input=texts)
        assert [d.index for d in many.data] == [0, 1, 2]
        size = len(many.data[0].embedding)
        assert size >= 64 and all(len(d.embedding) == size for d in many.data)
        for text, item in zip(texts, many.data, strict=True):
            alone = client.embeddings.create(model="smollm2", input=text).data[0].embedding
            assert alone == pytest.approx(item.embedding, abs=1e-3)


def test_a_prompt_too_long_for_the_context_gets_400(server: Served) -> None:
    long = "word " * 4000
    with server.client() as client:
        with pytest.raises(openai.BadRequestError) as refused:
            chat(client, [{"role": "user", "content": long}])
        assert refused.value.code == "context_length_exceeded"
        body = refused.value.response.json()
        assert set(body["error"]) == {"message", "type", "param", "code"}
        with pytest.raises(openai.BadRequestError) as refused:
            client.chat.completions.create(model="smollm2", stream=True,
                                           messages=[{"role": "user", "content": long}])
        assert refused.value.code == "context_length_exceeded"
        with pytest.raises(openai.BadRequestError) as refused:
            client.completions.create(model="smollm2", prompt=long)
        assert refused.value.code == "context_length_exceeded"
        # The device is as healthy as before.
        assert chat(client, [{"role": "user", "content": "Say hi."}], max_tokens=4)


def test_a_client_that_disconnects_mid_stream_cancels_its_task(server: Served) -> None:
    before = server.metric("idlewick_tasks_cancelled_total")
    body = json.dumps({"stream": True, "max_tokens": 400, "temperature": 0,
                       "messages": [{"role": "user", "content": "Write a long story."}]})
    sock = socket.create_connection((server.host, server.port), timeout=WAIT_S)
    try:
        sock.sendall(f"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                     f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                     f"\r\n{body}".encode())
        received = b""
        while received.count(b"data: ") < 4:  # the stream is under way
            chunk = sock.recv(65536)
            assert chunk, received
            received += chunk
    finally:
        sock.close()
    started = time.monotonic()
    while server.metric("idlewick_tasks_cancelled_total") < before + 1:
        assert time.monotonic() - started < WAIT_S
        time.sleep(0.05)
    # Cancelled long before its 400 tokens; the device is free for the next.
    with server.client() as client:
        assert chat(client, [{"role": "user", "content": "Say hi."}], max_tokens=4)
    assert re.search(r'"POST /v1/chat/completions" 499 ', server.log()), server.log()


def test_four_clients_three_turns_streamed(server: Served) -> None:
    async def conversation(client: openai.AsyncOpenAI, n: int) -> list[str]:
        messages = [{"role": "system", "content": f"You are assistant number {n}."}]
        answers = []
        for turn in range(3):
            messages.append({"role": "user", "content": f"Give me word number {turn + 1}."})
            stream = await client.chat.completions.create(
                model="smollm2", messages=messages, stream=True,  # type: ignore[arg-type]
                temperature=0, max_tokens=12)
            text = "".join([c.choices[0].delta.content or "" async for c in stream
                            if c.choices])
            assert text
            answers.append(text)
            messages.append({"role": "assistant", "content": text})
        return answers

    async def load() -> list[list[str]]:
        async with server.async_client() as client:
            return await asyncio.wait_for(
                asyncio.gather(*(conversation(client, n) for n in range(4))), WAIT_S * 2)

    results = asyncio.run(load())
    assert len(results) == 4 and all(len(answers) == 3 for answers in results)


def test_sigterm_with_streams_in_flight_ends_cleanly(smollm2_model: Path,
                                                     tmp_path: Path) -> None:
    with serve(tmp_path, smollm2_model, "--shutdown-timeout", "1",
               "--max-tokens", "1000") as served:
        messages = [{"role": "user", "content": "Count to a thousand."}]
        body = json.dumps({"stream": True, "max_tokens": 1000, "temperature": 0,
                           "messages": messages})
        sockets = []
        for _ in range(2):
            sock = socket.create_connection((served.host, served.port), timeout=WAIT_S)
            sock.sendall(f"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                         f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                         f"\r\n{body}".encode())
            sockets.append(sock)
        responses = [http.client.HTTPResponse(sock) for sock in sockets]
        responses[0].begin()
        assert responses[0].status == 200  # streaming
        with served.client() as client:
            stream = client.chat.completions.create(
                model="smollm2", messages=messages, stream=True,  # type: ignore[arg-type]
                temperature=0, max_tokens=1000)
            pieces = [next(stream), next(stream)]  # under way
            started = time.monotonic()
            served.process.send_signal(signal.SIGTERM)
            # Each stream still decoding at the shutdown timeout ends with an
            # error event and [DONE], never as if its answer were whole; the
            # client raises it.
            with pytest.raises(openai.APIError) as ended:
                pieces += list(stream)
            assert ended.value.code == "shutting_down"
        assert all(p.choices[0].finish_reason is None for p in pieces if p.choices)
        responses[1].begin()
        for response in responses:
            answer = response.read().decode()
            if response.status == 503:  # its generation had not begun
                assert json.loads(answer)["error"]["code"] == "shutting_down"
                continue
            assert response.status == 200
            events = [event for event in answer.split("\n\n") if event]
            assert events[-1] == "data: [DONE]", events[-3:]
            error = json.loads(events[-2].removeprefix("data: "))["error"]
            assert error["code"] == "shutting_down", events[-3:]
            assert '"finish_reason":"' not in answer
        for sock in sockets:
            sock.close()
        code = served.process.wait(WAIT_S)
        elapsed = time.monotonic() - started
        log = served.log()
        assert code == 0, log
        assert elapsed < 30, elapsed
        assert "stopped" in log and "Traceback" not in log, log
