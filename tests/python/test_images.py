"""Images in the package: the image a result carries, the image settings
checked at submit, and what the echo build says to an image model.

The real generation is tested in tests/python_real; these tests need no
model: a result is built from a dictionary as the module would return it.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

import idlewick


def image_result(values: np.ndarray | None, width: int, height: int,
                 status: str = "ok") -> idlewick.Result:
    return idlewick.Result.from_dict({
        "id": 1, "status": status, "text_output": "", "numeric_output": values,
        "error_message": "" if status == "ok" else "it broke", "latency_ms": 1.0,
        "first_token_latency_ms": 0.5, "tokens_generated": 0, "image_width": width,
        "image_height": height})


def test_the_image_is_rows_of_rgb_bytes():
    # 2 rows of 3 pixels; each value tells its row, column and channel.
    height, width = 2, 3
    levels = np.arange(height * width * 3, dtype=np.float32) / 17.0
    result = image_result(levels, width, height)
    image = result.image
    assert image is not None and image.dtype == np.uint8 and image.shape == (2, 3, 3)
    expected = np.rint(levels * 255).astype(np.uint8).reshape(2, 3, 3)
    assert np.array_equal(image, expected)
    # The second pixel of the second row: row 1, column 1.
    assert image[1, 1].tolist() == expected.reshape(-1, 3)[4].tolist()


def test_values_round_to_the_nearest_byte_and_stay_in_range():
    values = np.array([0.0, 0.5 / 255, 1.49 / 255, 1.0, 1.2, -0.1], np.float32)
    image = image_result(values, 2, 1).image
    assert image is not None
    assert image.reshape(-1).tolist() == [0, 0, 1, 255, 255, 0]


@pytest.mark.parametrize("values, width, height, status", [
    (None, 0, 0, "ok"),                                  # a text result
    (np.ones(4, np.float32), 0, 0, "ok"),                # an embedding
    (None, 0, 0, "failed"),                              # a failed image task
], ids=["text", "embedding", "failed"])
def test_a_result_without_an_image_has_none_and_saves_nothing(
        values, width, height, status, tmp_path: Path):
    result = image_result(values, width, height, status)
    assert result.image is None
    with pytest.raises(ValueError, match="no image"):
        result.save_image(tmp_path / "x.png")
    assert not (tmp_path / "x.png").exists()


def test_an_image_whose_size_disagrees_with_its_values_is_an_error():
    with pytest.raises(ValueError, match="not the 4 x 4 x 3"):
        _ = image_result(np.zeros(10, np.float32), 4, 4).image


def test_save_image_writes_a_png_with_the_same_pixels(tmp_path: Path):
    image_module = pytest.importorskip("PIL.Image")
    rng = np.random.default_rng(0)
    values = rng.integers(0, 256, 5 * 4 * 3).astype(np.float32) / 255.0
    result = image_result(values, 5, 4)
    path = tmp_path / "noise.png"
    result.save_image(path)
    with image_module.open(path) as saved:
        assert saved.format == "PNG" and saved.size == (5, 4)
        assert np.array_equal(np.asarray(saved), result.image)


@pytest.mark.parametrize("settings, error, message", [
    ({"width": 0}, ValueError, r"width must be an int in \[1, 4096\]"),
    ({"height": -8}, ValueError, r"height must be an int in \[1, 4096\]"),
    ({"width": 4104}, ValueError, r"width must be an int in \[1, 4096\], got 4104"),
    ({"steps": 0}, ValueError, r"steps must be an int in \[1, 1000\]"),
    ({"steps": 1001}, ValueError, r"steps must be an int in \[1, 1000\]"),
    ({"cfg_scale": float("inf")}, ValueError, "finite"),
    ({"cfg_scale": -0.5}, ValueError, r"cfg_scale must be a finite number in \[0, 1000\]"),
    ({"negative_prompt": "bad\0"}, ValueError, "NUL"),
    ({"width": True}, TypeError, "int"),
    ({"steps": 2.0}, TypeError, "int"),
    ({"cfg_scale": "7"}, TypeError, "number"),
    ({"negative_prompt": 3}, TypeError, "str"),
], ids=["zero-width", "negative-height", "too-wide", "no-steps", "too-many-steps", "infinite-cfg",
        "negative-cfg", "nul", "bool-width", "float-steps", "text-cfg", "int-negative"])
def test_unusable_image_settings_raise_at_submit_in_every_build(
        settings: dict[str, Any], error: type[Exception], message: str):
    with idlewick.Scheduler() as s:
        with pytest.raises(error, match=message):
            s.submit("image_generation", "a fox", **settings)
        assert s.pending_count == 0


def test_usable_image_settings_reach_the_module_and_the_echo_ignores_them():
    with idlewick.Scheduler() as s:
        result = s.submit("image_generation", "a fox", width=64, height=32, steps=2,
                          cfg_scale=1.0, negative_prompt="blur", seed=3).result(5)
        assert result.ok and result.text_output == "a fox" and result.image is None


@pytest.mark.parametrize("image_model", ["model.safetensors", {"llm": "a.safetensors"}],
                         ids=["checkpoint", "parts"])
def test_the_echo_build_refuses_an_image_model(image_model):
    with pytest.raises(RuntimeError, match="image models need the build"):
        idlewick.Scheduler(image_model=image_model)


@pytest.mark.parametrize("image_model", ["", {}], ids=["empty-path", "no-parts"])
def test_an_image_model_must_name_a_file(image_model):
    with pytest.raises(ValueError, match="at least one file"):
        idlewick.Scheduler(image_model=image_model)
