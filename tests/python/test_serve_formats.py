"""`idlewick serve` in echo mode on structured output and images: a JSON
``response_format`` needs a model that a grammar can hold, and the echo
backends have none, nor an image model; every field of both is checked,
and each refusal names its field. The real answers are in
tests/python_real/test_structured_real.py.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import openai
import pytest

pytest.importorskip("starlette")

from idlewick.serve import _cli, _openai
from test_serve import Served, error_of, plain_chat, serve

CHAT, COMPLETIONS, IMAGES = "/v1/chat/completions", "/v1/completions", "/v1/images/generations"
SCHEMA = {"type": "object", "properties": {"name": {"type": "string"},
                                           "age": {"type": "integer"}},
          "required": ["name", "age"]}


@pytest.fixture(scope="module")
def echo(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Served]:
    with serve(tmp_path_factory.mktemp("serve-formats")) as served:
        yield served


def bulk(path: str) -> dict[str, Any]:
    """A legal request to `path` that the tests add a field to."""
    return {CHAT: {"messages": [{"role": "user", "content": "hi"}]},
            COMPLETIONS: {"prompt": "hi"}}[path]


def refused(served: Served, path: str, body: dict[str, Any], status: int = 400
            ) -> dict[str, Any]:
    got, _, answer = served.post(path, body)
    assert got == status, answer
    return error_of(answer)


@pytest.mark.parametrize("path", [CHAT, COMPLETIONS])
@pytest.mark.parametrize("response_format", [
    {"type": "json_object"},
    {"type": "json_schema", "json_schema": {"name": "person", "schema": SCHEMA, "strict": True}},
    {"type": "json_schema", "json_schema": {"name": "anything"}},
], ids=["json_object", "json_schema", "json_schema-without-schema"])
def test_json_output_needs_a_model(echo: Served, path: str,
                                   response_format: dict[str, Any]) -> None:
    for stream in (False, True):
        error = refused(echo, path, {**bulk(path), "response_format": response_format,
                                     "stream": stream})
        assert (error["param"], error["code"]) == ("response_format", "unsupported_parameter")
        assert "needs a model" in error["message"] and "--model" in error["message"]


@pytest.mark.parametrize("path", [CHAT, COMPLETIONS])
def test_text_output_is_the_default_everywhere(echo: Served, path: str) -> None:
    status, _, answer = echo.post(path, {**bulk(path), "response_format": {"type": "text"}})
    assert status == 200, answer
    if path == CHAT:
        assert answer["choices"][0]["message"]["content"] == plain_chat(
            [{"role": "user", "content": "hi"}])
    else:
        assert answer["choices"][0]["text"] == "hi"


def nested(depth: int) -> dict[str, Any]:
    schema: dict[str, Any] = {"type": "string"}
    for _ in range(depth):
        schema = {"type": "array", "items": schema}
    return schema


def with_schema(schema: Any) -> dict[str, Any]:
    return {"type": "json_schema", "json_schema": {"name": "x", "schema": schema}}


SCHEMA_PARAM = "response_format.json_schema.schema"


@pytest.mark.parametrize(("response_format", "param", "code"), [
    ("json", "response_format", "invalid_type"),
    ({}, "response_format.type", "invalid_type"),
    ({"type": "xml"}, "response_format.type", "invalid_value"),
    ({"type": "json_schema"}, "response_format.json_schema", "invalid_type"),
    ({"type": "json_schema", "json_schema": "{}"}, "response_format.json_schema",
     "invalid_type"),
    ({"type": "json_schema", "json_schema": {"name": "n" * 65, "schema": SCHEMA}},
     "response_format.json_schema.name", "invalid_value"),
    ({"type": "json_schema", "json_schema": {"name": "x", "strict": "yes", "schema": SCHEMA}},
     "response_format.json_schema.strict", "invalid_type"),
    (with_schema('{"type": "object"}'), SCHEMA_PARAM, "invalid_type"),
    (with_schema({"type": "array", "items": {"type": "integer"}, "minItems": 1001}),
     SCHEMA_PARAM, "invalid_value"),
    (with_schema({"properties": {"a": {"type": "string", "maxLength": 10**9}}}), SCHEMA_PARAM,
     "invalid_value"),
    (with_schema({"type": "string", "pattern": "^a{2,5000}$"}), SCHEMA_PARAM, "invalid_value"),
    (with_schema(nested(_openai.MAX_SCHEMA_DEPTH)), SCHEMA_PARAM, "invalid_value"),
])
def test_a_bad_response_format_gets_400_naming_it(echo: Served, response_format: Any,
                                                  param: str, code: str) -> None:
    error = refused(echo, CHAT, {**bulk(CHAT), "response_format": response_format})
    assert (error["type"], error["param"], error["code"]) == (
        "invalid_request_error", param, code), error


def test_a_schema_at_its_bounds_is_only_refused_for_the_echo_backends(echo: Served) -> None:
    # As deep as it may be (an object in each of its levels), and every
    # count at its largest: the schema itself is taken.
    for schema in (nested(_openai.MAX_SCHEMA_DEPTH - 1),
                   {"type": "array", "items": {"type": "string", "maxLength": 1000,
                                               "pattern": "^[a-z]{1,1000}$"},
                    "minItems": 1000}):
        error = refused(echo, CHAT, {**bulk(CHAT), "response_format": with_schema(schema)})
        assert error["param"] == "response_format" and "needs a model" in error["message"]


def test_images_need_an_image_model(echo: Served) -> None:
    error = refused(echo, IMAGES, {"prompt": "a red fox"}, status=404)
    assert (error["param"], error["code"]) == ("model", "model_not_found")
    assert "no image model" in error["message"] and "--image-model" in error["message"]
    with echo.client() as client, pytest.raises(openai.NotFoundError):
        client.images.generate(prompt="a red fox", size="256x256")


@pytest.mark.parametrize(("fields", "param", "code"), [
    ({"prompt": None}, "prompt", "missing_required_parameter"),
    ({"prompt": 3}, "prompt", "invalid_type"),
    ({"prompt": ""}, "prompt", "invalid_value"),
    ({"prompt": "a\0b"}, "prompt", "invalid_value"),
    ({"prompt": "p" * (_openai.MAX_IMAGE_PROMPT_CHARS + 1)}, "prompt",
     "string_above_max_length"),
    ({"size": "big"}, "size", "invalid_value"),
    ({"size": 512}, "size", "invalid_type"),
    ({"size": "0x64"}, "size", "invalid_value"),
    ({"size": "64x4097"}, "size", "invalid_value"),
    ({"size": "64X64"}, "size", "invalid_value"),
    ({"n": 2}, "n", "invalid_value"),
    ({"n": "1"}, "n", "invalid_type"),
    ({"response_format": "url"}, "response_format", "invalid_value"),
    ({"response_format": 1}, "response_format", "invalid_type"),
    ({"output_format": "jpeg"}, "output_format", "invalid_value"),
    ({"steps": 0}, "steps", "invalid_value"),
    ({"steps": 1001}, "steps", "invalid_value"),
    ({"steps": "20"}, "steps", "invalid_type"),
    ({"cfg_scale": -1}, "cfg_scale", "invalid_value"),
    ({"cfg_scale": "high"}, "cfg_scale", "invalid_type"),
    ({"negative_prompt": 3}, "negative_prompt", "invalid_type"),
    ({"negative_prompt": "blur\0"}, "negative_prompt", "invalid_value"),
    ({"seed": 2**64}, "seed", "invalid_value"),
    ({"model": 3}, "model", "invalid_type"),
])
def test_a_bad_image_field_gets_400_naming_it(echo: Served, fields: dict[str, Any], param: str,
                                              code: str) -> None:
    body = {"prompt": "a red fox", **fields}
    if body["prompt"] is None:
        del body["prompt"]
    error = refused(echo, IMAGES, body)
    assert (error["type"], error["param"], error["code"]) == (
        "invalid_request_error", param, code), error
    assert param in error["message"]


@pytest.mark.parametrize("fields", [
    {"size": "4096x1", "n": 1, "response_format": "b64_json", "output_format": "png"},
    {"size": "auto", "steps": 1000, "cfg_scale": 1000, "seed": -(2**63),
     "negative_prompt": "n" * _openai.MAX_IMAGE_PROMPT_CHARS},
    {"prompt": "p" * _openai.MAX_IMAGE_PROMPT_CHARS, "seed": 2**64 - 1, "quality": "hd"},
])
def test_image_fields_at_their_bounds_pass_the_checks(echo: Served,
                                                      fields: dict[str, Any]) -> None:
    # Checked, then refused only for want of a model.
    error = refused(echo, IMAGES, {"prompt": "a red fox", **fields}, status=404)
    assert error["code"] == "model_not_found"


def test_an_image_request_is_parsed_into_the_schedulers_settings() -> None:
    image = _openai.image_request({"prompt": "a fox", "size": "96x64", "steps": 4,
                                   "cfg_scale": 1.5, "seed": -1, "negative_prompt": "blur"})
    assert image.prompt == "a fox"
    assert image.settings == {"width": 96, "height": 64, "steps": 4, "cfg_scale": 1.5,
                              "seed": 2**32 - 1, "negative_prompt": "blur"}
    assert _openai.image_request({"prompt": "a fox"}).settings == {"width": 512, "height": 512}


@pytest.mark.parametrize(("args", "parts"), [
    (["m.safetensors"], {"model": "m.safetensors"}),
    (["diffusion_model=flux.gguf", "vae=ae.safetensors", "llm=q.gguf"],
     {"diffusion_model": "flux.gguf", "vae": "ae.safetensors", "llm": "q.gguf"}),
    (["./a=b/m.gguf"], {"model": "./a=b/m.gguf"}),  # a path with "=" in it is a path
])
def test_image_model_options_become_the_schedulers_parts(
        monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], args: list[str],
        parts: dict[str, str]) -> None:
    made: list[dict[str, Any]] = []

    def make(*_: Any, **options: Any) -> Any:
        made.append(options)
        raise RuntimeError("not made here")

    monkeypatch.setattr(_cli, "Scheduler", make)
    argv = ["--port", "0"] + [f"--image-model={arg}" for arg in args]
    assert _cli.main(argv) == 2
    assert made[0]["image_model"] == parts


@pytest.mark.parametrize(("args", "says"), [
    (["vae=a.safetensors", "vae=b.safetensors"], "names a part more than once"),
    (["vae="], "no path for the part 'vae'"),
])
def test_a_bad_image_model_option_is_refused(capsys: pytest.CaptureFixture[str],
                                             args: list[str], says: str) -> None:
    try:  # refused by argparse, or when the scheduler is made
        status = _cli.main(["--port", "0"] + [f"--image-model={arg}" for arg in args])
    except SystemExit as exit:
        status = exit.code
    assert status == 2
    err = capsys.readouterr().err
    assert says in err and "--image-model" in err, err
