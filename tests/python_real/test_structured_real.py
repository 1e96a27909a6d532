"""Structured output and images on real models: a grammar holds a generation
(module and package), llama.cpp's conversion turns a JSON schema into one,
and `idlewick serve` answers ``response_format`` with JSON that parses and
matches its schema (SmolLM2, greedy) and /v1/images/generations with a PNG
of the size asked (the tiny image model). Every server a test starts runs
on 127.0.0.1 and is stopped by its process id.
"""

from __future__ import annotations

import base64
import io
import json
import re
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import _idlewick_core as core
import idlewick
import numpy as np
import openai
import pytest
from served import Served, serve

WAIT_S = 120.0
REPO = Path(__file__).resolve().parents[2]
PERSON = {"type": "object",
          "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
          "required": ["name", "age"]}


# --- the module and the package ----------------------------------------------------


def test_a_schema_becomes_a_grammar_and_a_bad_one_says_why():
    grammar = core.json_schema_to_grammar(json.dumps(PERSON))
    assert re.search(r"^root ::= ", grammar, re.MULTILINE), grammar
    assert '"\\"name\\""' in grammar and '"\\"age\\""' in grammar
    assert core.json_grammar().startswith("root   ::= object")
    for schema, says in [("{", "not JSON"), ('{"$ref": "#/definitions/gone"}', "$ref")]:
        with pytest.raises(ValueError, match=re.escape(says)):
            core.json_schema_to_grammar(schema)


@pytest.fixture(scope="module")
def writer(tiny_model: Path) -> Iterator[idlewick.Scheduler]:
    with idlewick.Scheduler(str(tiny_model), owner_policy=None) as s:
        yield s


@pytest.mark.parametrize("grammar, text", [
    ('root ::= "yes" | "no"', r"yes|no"),
    ("root ::= [0-9]{3} \"-\" [a-z]{2}", r"[0-9]{3}-[a-z]{2}"),
], ids=["alternatives", "classes"])
def test_a_grammar_holds_every_way_of_generating(writer: idlewick.Scheduler, grammar: str,
                                                 text: str):
    answers = [writer.submit("text_generation", "hello", grammar=grammar).result(WAIT_S),
               writer.submit("text_generation", "hello", grammar=grammar, temperature=0.8,
                             seed=3).result(WAIT_S)]
    stream = writer.stream("text_generation", "hello", grammar=grammar)
    pieces = "".join(stream)
    answers.append(stream.result())
    with writer.session() as chat:
        answers.append(chat.send("hello", grammar=grammar).result(WAIT_S))
    for answer in answers:
        assert answer.ok, answer.error_message
        assert re.fullmatch(text, answer.text_output), answer.text_output
    assert pieces == answers[2].text_output


@pytest.mark.parametrize("grammar", ['root ::= "a" (', 'answer ::= "yes"'],
                         ids=["unparsable", "no-root-rule"])
def test_a_grammar_llama_cpp_refuses_fails_its_task_as_invalid_input(
        writer: idlewick.Scheduler, grammar: str):
    failed = writer.submit("text_generation", "hello", grammar=grammar).result(WAIT_S)
    assert not failed.ok
    assert failed.error_code == "invalid_input"
    assert "grammar" in failed.error_message
    # The task alone: the device serves on.
    assert not writer.telemetry()["cpu"].degraded
    assert writer.submit("text_generation", "hello", max_new_tokens=4).result(WAIT_S).ok


def test_a_grammar_with_a_nul_is_refused_at_enqueue(tiny_model: Path):
    module = core.Scheduler(str(tiny_model))
    with pytest.raises(ValueError, match="NUL"):
        module.enqueue("text_generation", "hello", grammar='root ::= "a\0"')


# --- the server ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def smollm2_server(smollm2_model: Path, tmp_path_factory: pytest.TempPathFactory
                   ) -> Iterator[Served]:
    with serve(tmp_path_factory.mktemp("serve-json"), "--owner-policy", "off", "--model",
               str(smollm2_model),
               "--max-tokens", "160") as served:
        yield served


ASK = [{"role": "user", "content": "Give the name and age of a famous scientist."}]


def matches_person(text: str) -> None:
    value = json.loads(text)
    assert isinstance(value, dict) and set(value) >= {"name", "age"}, value
    assert isinstance(value["name"], str) and type(value["age"]) is int, value


def test_a_json_schema_answer_parses_and_matches_it(smollm2_server: Served):
    response_format: Any = {"type": "json_schema",
                            "json_schema": {"name": "person", "schema": PERSON, "strict": True}}
    with smollm2_server.client() as client:
        whole = client.chat.completions.create(model="smollm2", messages=ASK, temperature=0,
                                               response_format=response_format)
        text = whole.choices[0].message.content or ""
        matches_person(text)
        assert whole.choices[0].finish_reason == "stop"
        streamed = "".join(
            chunk.choices[0].delta.content or ""
            for chunk in client.chat.completions.create(
                model="smollm2", messages=ASK, temperature=0, stream=True,
                response_format=response_format)
            if chunk.choices)
        assert streamed == text
        completed = client.completions.create(
            model="smollm2", prompt="A famous scientist as JSON:", temperature=0,
            extra_body={"response_format": response_format})
        matches_person(completed.choices[0].text)
        # Without the format the same question is answered in prose.
        plain = client.chat.completions.create(model="smollm2", messages=ASK, temperature=0)
        with pytest.raises(ValueError):
            json.loads(plain.choices[0].message.content or "")


def test_a_json_object_answer_parses(smollm2_server: Served):
    with smollm2_server.client() as client:
        answer = client.chat.completions.create(
            model="smollm2", temperature=0, response_format={"type": "json_object"},
            messages=ASK)
    assert answer.choices[0].finish_reason == "stop"
    value = json.loads(answer.choices[0].message.content or "")
    assert isinstance(value, dict) and value


@pytest.fixture(scope="module")
def image_server(model_dir: Path, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Served]:
    sys.path.insert(0, str(REPO / "scripts"))
    from make_tiny_image_model import write_tiny_image_model

    model = write_tiny_image_model(model_dir / "tiny-image-served")
    parts = [f"--image-model={part}={path}" for part, path in model.items()]
    with serve(tmp_path_factory.mktemp("serve-images"), "--owner-policy", "off",
               *parts) as served:
        yield served


QUICK = {"steps": 2, "cfg_scale": 1.0, "seed": 5}


def test_an_image_comes_back_as_a_png_of_the_asked_size(image_server: Served):
    from PIL import Image

    with image_server.client() as client:
        answer = client.images.generate(prompt="a red fox", size="96x64",  # type: ignore[arg-type]
                                        response_format="b64_json", extra_body=QUICK)
        again = client.images.generate(prompt="a red fox", size="96x64",  # type: ignore[arg-type]
                                       extra_body=QUICK)
    assert answer.created > 0 and answer.data is not None and len(answer.data) == 1
    png = base64.b64decode(answer.data[0].b64_json or "")
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    picture = Image.open(io.BytesIO(png))
    assert (picture.format, picture.size, picture.mode) == ("PNG", (96, 64), "RGB")
    pixels = np.asarray(picture)
    assert pixels.min() < pixels.max()  # not a flat picture
    # The same seed gives the same picture.
    assert again.data is not None and again.data[0].b64_json == answer.data[0].b64_json


@pytest.mark.parametrize("fields, param", [
    ({"size": "60x64"}, "size"),  # one the model cannot make: the task's own message
    ({"size": "0x64"}, "size"),
    ({"response_format": "url"}, "response_format"),
    ({"steps": 0}, "steps"),
    ({"n": 2}, "n"),
], ids=["size-not-a-multiple", "zero-size", "url", "no-steps", "two-images"])
def test_a_bad_image_request_gets_400_naming_its_field(image_server: Served,
                                                       fields: dict[str, Any], param: str):
    with image_server.client() as client, pytest.raises(openai.BadRequestError) as refused:
        client.images.generate(prompt="a red fox",
                               extra_body={**QUICK, "size": "64x64", **fields})
    assert refused.value.param == param, refused.value
    if fields.get("size") == "60x64":
        assert "60x64" in refused.value.message


def test_a_server_with_only_an_image_model_refuses_json_for_want_of_a_text_model(
        image_server: Served):
    with image_server.client() as client, pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model="x", messages=ASK,
                                       response_format={"type": "json_object"})
    assert refused.value.code == "unsupported"
