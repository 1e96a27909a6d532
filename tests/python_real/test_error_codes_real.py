"""The codes the real backends give the tasks they refuse, as a Result carries
them, and tasks of background kinds in the interactive lane on a paused real
device."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

import _idlewick_core as core
import idlewick

WAIT_S = 60
REPO = Path(__file__).resolve().parents[2]
QUICK_IMAGE = {"width": 64, "height": 64, "steps": 2, "cfg_scale": 1.0}

# The tiny model makes a token of every byte: 4000 bytes outgrow the context
# (2048 tokens) and the embedding window (512).
REFUSED = [
    ("text_generation", "x" * 4000, {}, "context_length_exceeded", "cpu"),
    ("text_generation", "hello", {"max_new_tokens": 4096}, "context_length_exceeded", "cpu"),
    ("embedding", "x" * 4000, {}, "context_length_exceeded", "cpu"),
    ("image_generation", "a red bicycle", {}, "unsupported", None),
]


@pytest.fixture(scope="module")
def package(tiny_model: Path):
    with idlewick.Scheduler(llama_model_path=str(tiny_model), owner_policy=None) as s:
        try:
            yield s
        finally:
            s.resume()


@pytest.mark.parametrize(("kind", "text", "settings", "code", "device"), REFUSED,
                         ids=["prompt_too_long", "no_room_for_the_answer",
                              "embedding_too_long", "image_without_an_image_model"])
def test_a_refused_task_carries_the_code_of_its_refusal(package, kind, text, settings, code,
                                                        device):
    pinned = {"device": "cpu"} if device else {}
    result = package.submit(kind, text, **pinned, **settings).result(WAIT_S)
    assert (result.status, result.error_code, result.device) == ("failed", code, device), \
        result.error_message
    assert package.telemetry()["cpu"].degraded is False
    assert package.submit(kind if device else "embedding", "the dog",
                          device="cpu").result(WAIT_S).error_code is None


def test_an_interactive_embedding_runs_on_a_paused_device(tiny_model: Path):
    sched = core.Scheduler(llama_model_path=str(tiny_model))
    try:
        sched.start()
        sched.pause()
        held = sched.enqueue("embedding", "held", device="cpu")
        interactive = sched.enqueue("embedding", "x", device="cpu", interactive=True)
        result = sched.wait_for_result(interactive, WAIT_S * 1000)
        assert result is not None and result["status"] == "ok", result
        assert result["numeric_output"] is not None
        # The pause still holds the lane the embedding would take by its kind.
        assert sched.get_telemetry()["cpu"]["queue_depth"] == 1
        sched.resume()
        assert sched.wait_for_result(held, WAIT_S * 1000)["status"] == "ok"
    finally:
        sched.stop()


@pytest.fixture(scope="module")
def image_model(model_dir: Path) -> dict[str, str]:
    sys.path.insert(0, str(REPO / "scripts"))
    from make_tiny_image_model import write_tiny_image_model

    parts: dict[str, str] = write_tiny_image_model(model_dir / "tiny-image-codes")
    return parts


def test_an_image_size_the_model_cannot_make_is_invalid_input(image_model: dict[str, str]):
    with idlewick.Scheduler(image_model=image_model, owner_policy=None) as s:
        failed = s.submit("image_generation", "a fox",
                          **{**QUICK_IMAGE, "width": 60}).result(WAIT_S)
        assert (failed.status, failed.error_code) == ("failed", "invalid_input")


# The cpu device with both models is served by the router of its two engines,
# which runs an image on a thread of its own beside the text batch.
def test_an_interactive_image_runs_on_a_paused_device(image_model: dict[str, str],
                                                      tiny_model: Path):
    sched = core.Scheduler.with_image_model(image_model, str(tiny_model))
    try:
        sched.start()
        sched.pause()
        held = sched.enqueue("image_generation", "held", device="cpu", **QUICK_IMAGE)
        interactive = sched.enqueue("image_generation", "a fox", device="cpu", interactive=True,
                                    **QUICK_IMAGE)
        result = sched.wait_for_result(interactive, WAIT_S * 1000)
        assert result is not None and result["status"] == "ok", result
        assert (result["image_width"], result["image_height"]) == (64, 64)
        assert sched.get_telemetry()["cpu"]["queue_depth"] == 1
        sched.resume()
        assert sched.wait_for_result(held, WAIT_S * 1000)["status"] == "ok"
    finally:
        sched.stop()
