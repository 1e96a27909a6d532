"""The real-inference build: llama.cpp on cpu, OpenVINO (its CPU device) on
igpu, driven through the same Scheduler class as the mock build."""

from __future__ import annotations

import concurrent.futures
import math
import os
import shutil
import socket
import threading
from pathlib import Path

import numpy as np
import pytest

import _idlewick_core as core
import idlewick
from tiny_model import BOS, EMBEDDING, EOS, UNK, byte_token, vocabulary, write_tiny_llama

CLAIM_TIMEOUT_MS = 60_000
REAL_DEVICES = ("cpu", "igpu")
NO_IMAGES = ("image_generation is not supported: no image model was loaded (the llama.cpp "
             "and OpenVINO backends serve text_generation and embedding only)")
MOCK_ONLY = ("() only applies to Mock mode (Scheduler() with no llama_model_path) - this "
             "instance is using real backends, which have no equivalent hand-set "
             "failure/capability flags to control.")


def claim(sched, task_id: int) -> dict:
    result = sched.wait_for_result(task_id, CLAIM_TIMEOUT_MS)
    assert result is not None, f"task {task_id} produced no result in time"
    return result


def completed(sched) -> dict[str, int]:
    return {name: record["completed_count"] for name, record in sched.get_telemetry().items()}


def generate(sched, prompt: str, device: str, **settings) -> dict:
    before = completed(sched)
    result = claim(sched, sched.enqueue_generation(prompt, device, **settings))
    after = completed(sched)
    assert after[device] == before[device] + 1, "the pinned device did not serve the task"
    return result


class TestWiring:
    def test_module_reports_real_backends(self):
        assert core.has_real_backends() is True

    def test_without_a_path_the_echo_backends_serve(self):
        sched = core.Scheduler()
        try:
            assert sched.is_using_real_backends is False
            sched.start()
            result = claim(sched, sched.enqueue_task("text_generation", "echo me"))
            assert (result["status"], result["text_output"]) == ("ok", "echo me")
            # The new members work in mock mode too; the echo ignores settings.
            result = claim(sched, sched.enqueue_generation("and me", "igpu", max_new_tokens=1))
            assert (result["status"], result["text_output"]) == ("ok", "and me")
            assert sched.backend_names() == {
                "cpu": "py-mock-cpu", "igpu": "py-mock-igpu", "dgpu": "py-mock-dgpu"}
        finally:
            sched.stop()

    def test_each_present_device_gets_its_engine(self, scheduler):
        assert scheduler.is_using_real_backends is True
        assert scheduler.backend_names() == {
            "cpu": "llama.cpp-cpu", "igpu": "openvino-CPU", "dgpu": None}
        telemetry = scheduler.get_telemetry()
        assert [telemetry[d]["registered"] for d in ("cpu", "igpu", "dgpu")] == [
            True, True, False]

    @pytest.mark.parametrize("control, args", [
        ("debug_force_backend_failure", ("cpu", True)),
        ("debug_set_backend_supports_kind", ("cpu", "embedding", False)),
        ("debug_mark_degraded", ("igpu", False)),
    ], ids=["force_failure", "supports_kind", "mark_degraded"])
    def test_test_controls_refuse_real_mode(self, scheduler, control, args):
        with pytest.raises(RuntimeError) as raised:
            getattr(scheduler, control)(*args)
        assert str(raised.value) == control + MOCK_ONLY


@pytest.mark.parametrize("device", REAL_DEVICES)
class TestGeneration:
    def test_text_is_valid_and_within_the_limit(self, scheduler, device):
        result = generate(scheduler, "the cat sat on the mat", device, max_new_tokens=12)
        assert result["status"] == "ok", result["error_message"]
        assert isinstance(result["text_output"], str)  # decoding it strictly succeeded
        assert 0 <= result["tokens_generated"] <= 12
        assert result["numeric_output"] is None
        assert 0.0 < result["first_token_latency_ms"] <= result["latency_ms"]

    def test_greedy_decoding_is_deterministic(self, scheduler, device):
        first = generate(scheduler, "hello world", device, max_new_tokens=16)
        second = generate(scheduler, "hello world", device, max_new_tokens=16)
        assert first["status"] == second["status"] == "ok"
        assert first["text_output"] == second["text_output"]
        assert first["tokens_generated"] == second["tokens_generated"]

    def test_sampling_with_a_seed_repeats(self, scheduler, device):
        settings = dict(max_new_tokens=16, temperature=1.5, top_k=0, top_p=1.0, seed=1234)
        first = generate(scheduler, "the dog", device, **settings)
        second = generate(scheduler, "the dog", device, **settings)
        assert first["text_output"] == second["text_output"]

    def test_embedding_has_the_model_size_and_is_finite(self, scheduler, device):
        before = completed(scheduler)
        result = claim(scheduler, scheduler.enqueue_task_on_device(
            device, "embedding", "Paris is the capital of France"))
        assert completed(scheduler)[device] == before[device] + 1
        assert result["status"] == "ok", result["error_message"]
        vector = result["numeric_output"]
        assert vector.dtype == np.float32 and vector.shape == (EMBEDDING,)
        assert np.all(np.isfinite(vector)) and np.any(vector != 0.0)
        assert result["tokens_generated"] == 0
        again = claim(scheduler, scheduler.enqueue_task_on_device(
            device, "embedding", "Paris is the capital of France"))
        np.testing.assert_allclose(again["numeric_output"], vector, rtol=1e-5, atol=1e-6)


@pytest.fixture(scope="module")
def forced_scheduler(model_dir: Path, request):
    """A scheduler on a model whose greedy choice is always the token
    `request.param` names."""
    token = request.param
    path = write_tiny_llama(model_dir / f"always-{token}.gguf", always_emit=token)
    sched = core.Scheduler(llama_model_path=str(path))
    sched.start()
    yield sched
    sched.stop()


@pytest.mark.parametrize("device", REAL_DEVICES)
class TestStoppingAndText:
    @pytest.mark.parametrize("forced_scheduler", [byte_token(0xFF)], indirect=True,
                             ids=["byte_FF"])
    @pytest.mark.parametrize("limit", [1, 5, 40])
    def test_limit_is_reached_and_bad_bytes_are_replaced(self, forced_scheduler, device,
                                                         limit):
        result = generate(forced_scheduler, "hello", device, max_new_tokens=limit)
        assert result["status"] == "ok", result["error_message"]
        assert result["tokens_generated"] == limit
        assert result["text_output"] == "\ufffd" * limit

    @pytest.mark.parametrize("forced_scheduler", [EOS], indirect=True, ids=["eos"])
    def test_end_of_generation_stops_at_once(self, forced_scheduler, device):
        result = generate(forced_scheduler, "hello", device, max_new_tokens=30)
        assert result["status"] == "ok", result["error_message"]
        assert (result["tokens_generated"], result["text_output"]) == (0, "")
        assert result["first_token_latency_ms"] > 0.0


class TestGenerationSettings:
    def test_defaults_apply_to_plain_tasks(self, model_dir: Path):
        path = write_tiny_llama(model_dir / "always-word.gguf", always_emit=len(vocabulary()[0]) - 1)
        sched = core.Scheduler(llama_model_path=str(path))
        try:
            assert sched.generation_defaults() == {
                "max_new_tokens": 64, "temperature": 0.0, "top_k": 40,
                "top_p": pytest.approx(0.95), "seed": 0}
            sched.set_generation_defaults(max_new_tokens=3)
            assert sched.generation_defaults()["max_new_tokens"] == 3
            sched.start()
            plain = claim(sched, sched.enqueue_task_on_device("cpu", "text_generation", "a"))
            assert plain["tokens_generated"] == 3
            own = claim(sched, sched.enqueue_generation("a", "cpu", max_new_tokens=7))
            assert own["tokens_generated"] == 7
        finally:
            sched.stop()

    @pytest.mark.parametrize("settings", [
        {"max_new_tokens": 0}, {"temperature": -1.0}, {"temperature": math.nan},
        {"top_k": -1}, {"top_p": 0.0}, {"top_p": 1.01},
    ], ids=["no_tokens", "negative_temperature", "nan_temperature", "negative_top_k",
            "zero_top_p", "top_p_above_one"])
    def test_unusable_values_are_refused(self, scheduler, settings):
        defaults = scheduler.generation_defaults()
        with pytest.raises(ValueError):
            scheduler.set_generation_defaults(**settings)
        with pytest.raises(ValueError):
            scheduler.enqueue_generation("hello", **settings)
        with pytest.raises(ValueError):
            scheduler.enqueue("text_generation", "hello", **settings)
        assert scheduler.generation_defaults() == defaults

    def test_unknown_device_is_refused(self, scheduler):
        with pytest.raises(ValueError, match="device must be 'cpu', 'igpu', or 'dgpu', got: 'GPU'"):
            scheduler.enqueue_generation("hello", "GPU")


class TestTaskControls:
    """The module's enqueue(), streams, sessions and chat helpers on a real
    backend."""

    def test_a_session_streams_reuses_its_turns_and_is_dropped(self, tiny_model: Path):
        sched = core.Scheduler(llama_model_path=str(tiny_model))
        try:
            sched.enable_completion_queue()
            sched.start()

            def turn(prompt: str) -> dict:
                task_id = sched.enqueue("text_generation", prompt, device="cpu", stream=True,
                                        session="chat", max_new_tokens=6)
                pieces = []
                while True:
                    entries = sched.take_completed(CLAIM_TIMEOUT_MS)
                    assert entries, "no entry in time"
                    for entry_id, device in entries:
                        assert entry_id == task_id
                        if device is None:
                            pieces.append(sched.take_pieces(task_id))
                        else:
                            result = sched.claim_result(task_id)
                            assert result["text_output"] == "".join(pieces)
                            assert result["tokens_generated"] == 6
                            return result

            first = turn("the dog")
            reused_before = sched.backend_stats()["cpu"]["prompt_tokens_reused"]
            turn("the dog" + first["text_output"] + " and the cat")
            stats = sched.backend_stats()
            assert stats["cpu"]["prompt_tokens_reused"] > reused_before
            assert stats["cpu"]["sessions"] == 1
            assert set(stats) == {"cpu", "igpu", "dgpu"}
            sched.drop_session("chat")
            # Applied by the worker before its next task.
            claim(sched, sched.enqueue("text_generation", "a", device="cpu", max_new_tokens=1))
            assert sched.backend_stats()["cpu"]["sessions"] == 0
        finally:
            sched.stop()

    def test_format_chat_is_the_backends_own(self, scheduler):
        # The tiny model has no chat template of its own: ChatML.
        assert scheduler.format_chat([("system", "Be brief."), ("user", "Hi")]) == (
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n")


class TestImageGeneration:
    @pytest.mark.parametrize("pinned", [None, "cpu", "igpu"])
    def test_fails_clearly_and_degrades_nothing(self, scheduler, pinned):
        before = scheduler.get_telemetry()
        if pinned is None:
            task_id = scheduler.enqueue_task("image_generation", "a red bicycle")
        else:
            task_id = scheduler.enqueue_task_on_device(pinned, "image_generation", "a red bicycle")
        result = claim(scheduler, task_id)
        assert result["id"] == task_id
        assert (result["status"], result["error_message"]) == ("failed", NO_IMAGES)
        after = scheduler.get_telemetry()
        for device in ("cpu", "igpu", "dgpu"):
            assert after[device]["degraded"] is False
            assert after[device]["failed_count"] == before[device]["failed_count"]
        assert scheduler.select_device("text_generation") in REAL_DEVICES


    @pytest.mark.parametrize("way", ["wait", "callback", "leaving with"])
    def test_the_refusal_reaches_its_package_future(self, tiny_model, way):
        ran = threading.Event()
        with idlewick.Scheduler(llama_model_path=str(tiny_model)) as s:
            future = s.submit("image_generation", "a red bicycle")
            if way == "wait":
                done, _ = concurrent.futures.wait([future], 60)
                assert done
            elif way == "callback":
                future.add_done_callback(lambda _: ran.set())
                assert ran.wait(60)
        # Leaving the block waited for it.
        assert future.done()
        result = future.result(0)
        assert (result.status, result.error_message, result.device) == ("failed", NO_IMAGES, None)


def test_an_over_long_prompt_fails_alone_and_its_device_stays_healthy(tiny_model: Path):
    """A prompt longer than the context is refused for its input: the task
    fails, counted as failed and as rejected, and the device keeps serving."""
    sched = core.Scheduler(llama_model_path=str(tiny_model))
    try:
        sched.start()
        result = claim(sched, sched.enqueue_generation("x" * 4000, "cpu", max_new_tokens=8))
        assert result["status"] == "failed"
        assert result["error_message"].startswith("llama.cpp-cpu: text_input is ")
        assert "the context holds" in result["error_message"]
        telemetry = sched.get_telemetry()
        assert telemetry["cpu"]["degraded"] is False and telemetry["cpu"]["failed_count"] == 1
        assert sched.get_device_counts()["cpu"]["rejected_count"] == 1
        assert generate(sched, "the dog", "cpu", max_new_tokens=4)["status"] == "ok"
    finally:
        sched.stop()


def _cut(source: Path, target: Path, keep) -> Path:
    data = source.read_bytes()
    target.write_bytes(data[: keep(len(data))])
    return target


BAD_MODELS = {
    # name: (make path from (directory, good model), expected message fragment)
    "missing": (lambda d, good: d / "nowhere.gguf", "does not exist"),
    "directory": (lambda d, good: d, "is a directory, not a GGUF file"),
    "not_gguf": (lambda d, good: _write(d / "notes.txt", b"just some text\n"),
                 "not a GGUF file: it does not begin with the bytes 'GGUF'"),
    "empty": (lambda d, good: _write(d / "empty.gguf", b""), "not a GGUF file: only 0 bytes long"),
    "cut_after_header": (lambda d, good: _cut(good, d / "cut-head.gguf", lambda n: 200),
                         "truncated or damaged: its header announces 16 metadata entries "
                         "and 21 tensors, more than its 200 bytes can hold"),
    "cut_in_vocabulary": (lambda d, good: _cut(good, d / "cut-vocab.gguf", lambda n: 2000),
                          "truncated: the file (2000 bytes) ends inside metadata entry "
                          "'tokenizer.ggml.tokens'"),
    "cut_in_tensor_data": (lambda d, good: _cut(good, d / "cut-data.gguf", lambda n: n - 4096),
                           "llama.cpp could not load it on llama.cpp-cpu"),
    "duplicate_token": (
        lambda d, good: write_tiny_llama(
            d / "duplicate.gguf", tokens=vocabulary()[0][:-1] + [vocabulary()[0][UNK + 5]]),
        "lists the token string at index 274 twice (first at index 5); llama.cpp "
        "cannot load such a vocabulary"),
    "no_layers": (lambda d, good: write_tiny_llama(d / "flat.gguf", block_count=0),
                  "llama.block_count is 0, outside 1 to 512; llama.cpp would abort on it"),
    "unknown_architecture": (
        lambda d, good: write_tiny_llama(d / "arch.gguf", architecture="frobnicator"),
        "unknown model architecture: 'frobnicator'"),
}


def _write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("case", sorted(BAD_MODELS))
def test_bad_model_path_raises_runtime_error(tmp_path: Path, tiny_model: Path, case: str):
    make, fragment = BAD_MODELS[case]
    path = make(tmp_path, tiny_model)
    with pytest.raises(RuntimeError) as raised:
        core.Scheduler(llama_model_path=str(path))
    assert fragment in str(raised.value)
    assert str(path) in str(raised.value)


def test_unix_socket_is_refused(tmp_path: Path):
    path = tmp_path / "model.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(str(path))
        with pytest.raises(RuntimeError, match="is not a regular file"):
            core.Scheduler(llama_model_path=str(path))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_file_is_refused(tmp_path: Path, tiny_model: Path):
    path = tmp_path / "locked.gguf"
    shutil.copy(tiny_model, path)
    path.chmod(0)
    with pytest.raises(RuntimeError, match="cannot be read: Permission denied"):
        core.Scheduler(llama_model_path=str(path))


def test_smollm2_answers_and_embeds(smollm2_model: Path):
    sched = core.Scheduler(llama_model_path=str(smollm2_model))
    try:
        sched.start()
        answer = claim(sched, sched.enqueue_generation(
            "The capital of France is", "cpu", max_new_tokens=8))
        assert answer["status"] == "ok", answer["error_message"]
        assert "Paris" in answer["text_output"]
        assert 1 <= answer["tokens_generated"] <= 8

        def embed(text: str) -> np.ndarray:
            result = claim(sched, sched.enqueue_task_on_device("cpu", "embedding", text))
            assert result["status"] == "ok", result["error_message"]
            return result["numeric_output"]

        def cosine(a: np.ndarray, b: np.ndarray) -> float:
            return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))

        cat, kitten, tax = (embed("The cat sleeps on the sofa."),
                            embed("A kitten naps on the couch."),
                            embed("Quarterly tax filings are due in April."))
        assert cosine(cat, kitten) > cosine(cat, tax)
    finally:
        sched.stop()
