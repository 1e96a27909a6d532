"""Chats through the package on a real model: state kept on the device,
streams, cancellation and deadlines.

The cpu device runs llama.cpp, which keeps a session's decoded state;
sessions are started there (igpu's OpenVINO engine keeps none).
"""

from __future__ import annotations

import concurrent.futures
import time
from pathlib import Path

import pytest

import idlewick
from tiny_model import byte_token, write_tiny_llama

WAIT_S = 120.0


def decoded(s: idlewick.Scheduler) -> int:
    return s.core.backend_stats()["cpu"]["prompt_tokens_decoded"]


def test_later_turns_decode_only_what_is_new(tiny_model: Path):
    with idlewick.Scheduler(llama_model_path=str(tiny_model), max_new_tokens=8) as s:
        with s.session(system="be brief", device="cpu") as chat:
            before = decoded(s)
            chat.send("the dog").result(WAIT_S).raise_for_status()
            first_turn = decoded(s) - before
            answer = chat.history[-1][1]
            before = decoded(s)
            chat.send("and the cat").result(WAIT_S).raise_for_status()
            second_turn = decoded(s) - before
            # From scratch the second turn's prompt holds the whole first
            # turn too; kept on the device, the first turn's prompt is not
            # decoded again (a token covers at least one byte; the answer
            # itself may be, as its text tokenizes anew).
            conversation = s._format_chat(chat.history[:-1]).encode()
            first_prompt = s._format_chat([("system", "be brief"), ("user", "the dog")]).encode()
            assert conversation.startswith(first_prompt)
            assert second_turn <= len(conversation) - len(first_prompt) + 8
            assert second_turn < len(conversation) - 64
            assert first_turn > 0 and answer
            assert s.core.backend_stats()["cpu"]["sessions"] >= 1
        # Closing freed it (applied before the device's next task).
        s.submit("text_generation", "a", device="cpu", max_new_tokens=1).result(WAIT_S)
        assert s.core.backend_stats()["cpu"]["sessions"] == 0


def test_a_turn_answers_as_the_same_conversation_sent_from_scratch(tiny_model: Path):
    with idlewick.Scheduler(llama_model_path=str(tiny_model), max_new_tokens=8) as s:
        chat = s.session(device="cpu")
        chat.send("the dog").result(WAIT_S)
        kept = chat.send("and the cat").result(WAIT_S).text_output
        scratch = s.submit("text_generation", s._format_chat(chat.history[:-1]),
                           device="cpu").result(WAIT_S).text_output
        assert kept == scratch


def test_a_stream_joins_to_its_text_and_an_early_break_cancels(tiny_model: Path,
                                                               model_dir: Path):
    with idlewick.Scheduler(llama_model_path=str(tiny_model)) as s:
        stream = s.stream("text_generation", "the dog", device="cpu", max_new_tokens=12)
        pieces = list(stream)
        result = stream.result(WAIT_S)
        assert result.ok and "".join(pieces) == result.text_output
    # A model that never ends a text on its own, and a long one: the break
    # comes long before its end, however busy the machine.
    endless = write_tiny_llama(model_dir / "endless.gguf", always_emit=byte_token(ord("a")))
    with idlewick.Scheduler(llama_model_path=str(endless)) as s:
        long = s.stream("text_generation", "the cat", device="cpu", max_new_tokens=2000)
        for _ in long:
            break
        with pytest.raises(concurrent.futures.CancelledError):
            long.result(WAIT_S)
        # The device is free for the next task, and counted the cancel.
        assert s.submit("text_generation", "a", device="cpu",
                        max_new_tokens=1).result(WAIT_S).ok
        assert s.telemetry()["cpu"].cancelled_count == 1


def test_cancelling_a_running_generation_frees_its_device(smollm2_model: Path):
    with idlewick.Scheduler(llama_model_path=str(smollm2_model)) as s:
        stream = s.stream("text_generation", "Tell a long story.", device="cpu",
                          max_new_tokens=1000)
        first = iter(stream)
        next(first)  # it runs
        assert stream.cancel()
        nxt = s.submit("text_generation", "Hi", device="cpu", max_new_tokens=2)
        assert nxt.result(WAIT_S).ok
        record = s.telemetry()["cpu"]
        assert record.cancelled_count == 1 and not record.degraded


def test_a_future_runs_while_its_generation_decodes_and_not_while_queued(smollm2_model: Path):
    with idlewick.Scheduler(llama_model_path=str(smollm2_model), max_sequences=1) as s:
        long = s.submit("text_generation", "Tell a long story.", device="cpu",
                        max_new_tokens=1000)
        behind = s.submit("text_generation", "Hi", device="cpu", max_new_tokens=2)
        started_by = time.monotonic() + WAIT_S
        while not long.running():
            assert not long.done() and time.monotonic() < started_by, "never seen running"
            time.sleep(0.005)
        assert not behind.running() and not behind.done()
        assert long.cancel()
        assert not long.running()
        assert behind.result(WAIT_S).ok and not behind.running()


def test_a_running_generation_stops_at_its_deadline_with_its_text(smollm2_model: Path):
    with idlewick.Scheduler(llama_model_path=str(smollm2_model)) as s:
        # 1,000 tokens take seconds here; the deadline comes long before.
        result = s.submit("text_generation", "Tell a long story.", device="cpu",
                          max_new_tokens=1000, deadline_s=0.5).result(WAIT_S)
        assert not result.ok and result.error_message.startswith("deadline exceeded")
        assert result.text_output and result.tokens_generated < 1000
        assert not s.telemetry()["cpu"].degraded


@pytest.mark.parametrize("max_sequences", [1, 4])
def test_generations_submitted_together_answer_as_each_does_alone(tiny_model: Path,
                                                                  max_sequences: int):
    prompts = ["the dog", "hello world", "the cat sat on the mat", "Paris is the capital",
               "and it", "a sixth prompt, longer than the others"]
    # The first is long, so that the others join it while it runs.
    lengths = [200] + [12] * (len(prompts) - 1)
    with idlewick.Scheduler(llama_model_path=str(tiny_model)) as s:
        alone = [s.submit("text_generation", p, device="cpu",
                          max_new_tokens=n).result(WAIT_S).text_output
                 for p, n in zip(prompts, lengths)]
    with idlewick.Scheduler(llama_model_path=str(tiny_model),
                            max_sequences=max_sequences) as s:
        assert s.core.max_sequences == max_sequences
        futures = [s.submit("text_generation", p, device="cpu", max_new_tokens=n)
                   for p, n in zip(prompts, lengths)]
        together = [f.result(WAIT_S).text_output for f in futures]
        peak = s.core.backend_stats()["cpu"]["peak_together"]
    assert together == alone
    assert peak == min(max_sequences, len(prompts))


def test_max_sequences_is_checked_and_clamped(tiny_model: Path):
    with pytest.raises(ValueError, match="max_sequences"):
        idlewick.Scheduler(llama_model_path=str(tiny_model), max_sequences=0)
    with idlewick.Scheduler(llama_model_path=str(tiny_model), max_sequences=1000) as s:
        assert s.core.max_sequences == 8  # the sequences a context holds
