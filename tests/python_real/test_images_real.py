"""Image generation through the package on a real stable-diffusion.cpp model:
the tiny random-weight model of scripts/make_tiny_image_model.py, written
at test time. Its pictures are noise, but deterministic noise: the same
seed, prompt and settings give the same pixels.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import idlewick

WAIT_S = 120.0
REPO = Path(__file__).resolve().parents[2]
# Small and quick: one model pass per step (cfg_scale 1), two steps.
QUICK = {"width": 64, "height": 64, "steps": 2, "cfg_scale": 1.0}
# Images are background work, which the default owner policy holds while
# other programs keep the processor busy: these tests, about images, turn
# the policy off so that they pass on such a machine too.


@pytest.fixture(scope="session")
def tiny_image_model(model_dir: Path) -> dict[str, str]:
    sys.path.insert(0, str(REPO / "scripts"))
    from make_tiny_image_model import write_tiny_image_model

    parts: dict[str, str] = write_tiny_image_model(model_dir / "tiny-image")
    return parts


@pytest.fixture(scope="module")
def painter(tiny_image_model: dict[str, str]):
    """One started scheduler with the image model alone, for the tests that
    leave its device healthy."""
    with idlewick.Scheduler(image_model=tiny_image_model, owner_policy=None) as s:
        yield s


def _by_wait(s: idlewick.Scheduler, prompt: str, **settings) -> idlewick.Result:
    future = s.submit("image_generation", prompt, **settings)
    done, _ = concurrent.futures.wait([future], timeout=WAIT_S)
    assert future in done
    return future.result()


def _by_callback(s: idlewick.Scheduler, prompt: str, **settings) -> idlewick.Result:
    arrived = threading.Event()
    seen: list[idlewick.Result] = []

    def on_done(future: concurrent.futures.Future[idlewick.Result]) -> None:
        seen.append(future.result())
        arrived.set()

    s.submit("image_generation", prompt, **settings).add_done_callback(on_done)
    assert arrived.wait(WAIT_S)
    return seen[0]


def _by_await(s: idlewick.Scheduler, prompt: str, **settings) -> idlewick.Result:
    return asyncio.run(asyncio.wait_for(s.run("image_generation", prompt, **settings), WAIT_S))


@pytest.mark.parametrize("deliver", [_by_wait, _by_callback, _by_await],
                         ids=["wait", "callback", "await"])
def test_an_image_of_the_asked_size_comes_back(painter: idlewick.Scheduler, deliver):
    result = deliver(painter, "a red fox", **{**QUICK, "width": 96, "height": 64})
    assert result.ok, result.error_message
    assert (result.image_width, result.image_height) == (96, 64)
    assert result.device == "cpu"
    image = result.image
    assert image is not None and image.dtype == np.uint8 and image.shape == (64, 96, 3)
    assert image.min() < image.max()  # not a flat picture
    assert result.first_token_latency_ms > 0
    assert result.latency_ms >= result.first_token_latency_ms


def _pixels(s: idlewick.Scheduler, prompt: str, **settings) -> np.ndarray:
    result = s.submit("image_generation", prompt, **{**QUICK, **settings}).result(WAIT_S)
    assert result.ok, result.error_message
    assert result.image is not None
    return result.image


def test_the_same_seed_gives_the_same_pixels(painter: idlewick.Scheduler):
    first = _pixels(painter, "a red fox", seed=5)
    assert np.array_equal(_pixels(painter, "a red fox", seed=5), first)


@pytest.mark.parametrize("change", [{"seed": 6}, {"prompt": "a blue whale"},
                                    {"negative_prompt": "blurry", "cfg_scale": 4.0}],
                         ids=["seed", "prompt", "negative_prompt"])
def test_another_seed_or_prompt_changes_the_pixels(painter: idlewick.Scheduler, change):
    settings = {"seed": 5, **change}
    prompt = settings.pop("prompt", "a red fox")
    assert not np.array_equal(_pixels(painter, prompt, **settings),
                              _pixels(painter, "a red fox", seed=5))


# The library's default frees a context's weights after its first image;
# later images then came out wrong and a fourth crashed the process.
def test_generations_in_a_row_on_one_context_stay_the_same(tiny_image_model: dict[str, str]):
    with idlewick.Scheduler(image_model=tiny_image_model, owner_policy=None) as s:
        images = [_pixels(s, "a lighthouse", seed=11) for _ in range(4)]
    for image in images[1:]:
        assert np.array_equal(image, images[0])


# A side above 4096 is refused at submit, in every build (test_images.py).
@pytest.mark.parametrize("size", [(60, 64), (64, 36)],
                         ids=["width-not-a-multiple", "height-not-a-multiple"])
def test_a_size_the_model_cannot_make_fails_that_task_alone(painter: idlewick.Scheduler, size):
    width, height = size
    failed = painter.submit("image_generation", "a fox", **{**QUICK, "width": width,
                                                             "height": height}).result(WAIT_S)
    assert not failed.ok and failed.image is None
    assert f"{width}x{height}" in failed.error_message
    with pytest.raises(idlewick.TaskFailed):
        failed.raise_for_status()
    cpu = painter.telemetry()["cpu"]
    assert not cpu.degraded
    assert painter.submit("image_generation", "a fox", **QUICK).result(WAIT_S).ok


@pytest.mark.parametrize("settings, error", [
    ({"width": 0}, ValueError), ({"height": -64}, ValueError), ({"steps": 0}, ValueError),
    ({"steps": 1001}, ValueError), ({"cfg_scale": float("nan")}, ValueError),
    ({"cfg_scale": -1.0}, ValueError), ({"negative_prompt": "a\0b"}, ValueError),
    ({"width": 64.0}, TypeError), ({"negative_prompt": b"x"}, TypeError),
], ids=["zero-width", "negative-height", "no-steps", "too-many-steps", "nan-cfg",
        "negative-cfg", "nul-negative-prompt", "float-width", "bytes-negative-prompt"])
def test_unusable_settings_are_refused_before_anything_is_queued(
        painter: idlewick.Scheduler, settings, error):
    with pytest.raises(error):
        painter.submit("image_generation", "a fox", **settings)
    assert painter.pending_count == 0
    # The module checks them itself too, for callers that bypass the package.
    if error is ValueError:
        with pytest.raises(ValueError):
            painter.core.enqueue("image_generation", "a fox", **settings)


def test_result_save_image_writes_the_png(painter: idlewick.Scheduler, tmp_path: Path):
    from PIL import Image

    result = painter.submit("image_generation", "a red fox", **QUICK).result(WAIT_S)
    path = tmp_path / "fox.png"
    result.save_image(path)
    with Image.open(path) as saved:
        assert saved.format == "PNG" and saved.mode == "RGB"
        assert np.array_equal(np.asarray(saved), result.image)


def test_cancel_and_deadline_act_on_an_image_still_queued(tiny_image_model: dict[str, str]):
    with idlewick.Scheduler(image_model=tiny_image_model, owner_policy=None) as s:
        # A larger image holds the device while the others wait behind it.
        running = s.submit("image_generation", "a mountain", width=256, height=256, steps=4,
                           cfg_scale=1.0)
        queued = s.submit("image_generation", "a river", **QUICK)
        late = s.submit("image_generation", "a lake", **QUICK, deadline_s=0.05)
        assert queued.cancel()
        assert running.result(WAIT_S).ok
        expired = late.result(WAIT_S)
        assert not expired.ok and expired.error_message.startswith("deadline exceeded")
        # The failure comes at the deadline, while the first image still runs;
        # the worker drops both tasks unrun before it comes to a later one.
        assert s.submit("image_generation", "a hill", **QUICK).result(WAIT_S).ok
        record = s.telemetry()["cpu"]
        assert (record.cancelled_count, record.failed_count) == (1, 1)
        assert not record.degraded


@pytest.mark.parametrize("broken", ["llm", "diffusion_model", "whole"])
def test_a_missing_model_file_raises_naming_it(tiny_image_model: dict[str, str],
                                               tmp_path: Path, broken: str):
    missing = str(tmp_path / "nowhere" / f"{broken}.safetensors")
    model: str | dict[str, str] = missing if broken == "whole" else {
        **tiny_image_model, broken: missing}
    with pytest.raises(RuntimeError, match="does not exist") as raised:
        idlewick.Scheduler(image_model=model)
    assert missing in str(raised.value)


def test_an_unknown_part_is_refused(tiny_image_model: dict[str, str]):
    with pytest.raises(ValueError, match="unknown image model part 'unet'"):
        idlewick.Scheduler(image_model={"unet": tiny_image_model["diffusion_model"]})


# llama.cpp and stable-diffusion.cpp each carry their own ggml, built with
# different tensor layouts: both must work side by side in one process.
def test_a_chat_turn_and_an_image_interleave_in_one_process(
        tiny_model: Path, tiny_image_model: dict[str, str]):
    with idlewick.Scheduler(llama_model_path=str(tiny_model), image_model=tiny_image_model,
                            max_new_tokens=8, owner_policy=None) as s:
        assert s.core.backend_names()["cpu"] == "llama.cpp-cpu+stable-diffusion.cpp-cpu"
        with s.session(device="cpu") as chat:
            turn = chat.send("the dog")
            image = s.submit("image_generation", "a red fox", **QUICK, seed=5)
            second = chat.send("and the cat")
            text = s.submit("text_generation", "the cat sat", device="cpu")
            assert turn.result(WAIT_S).ok and second.result(WAIT_S).ok
            assert text.result(WAIT_S).ok
            painted = image.result(WAIT_S)
        assert painted.ok, painted.error_message
        assert painted.image is not None and painted.image.shape == (64, 64, 3)
        # Text tasks run in between change nothing of the next image.
        assert np.array_equal(painted.image, _pixels(s, "a red fox", seed=5))
        assert s.submit("embedding", "the dog").result(WAIT_S).numeric_output is not None

