"""Writes tiny llama-architecture GGUF models for the real-backend tests.

The models have random weights (a fixed seed), a vocabulary of byte tokens
plus a few words, and load in milliseconds. `always_emit` builds a model whose
greedy choice is that one token at every step, whatever the prompt: every
token embedding is the same vector, the layers add nothing to the residual
stream, and only that token's output row points along it. `block_count`
damages the header alone (the tensors stay those of LAYERS layers).
"""

from __future__ import annotations

from pathlib import Path

import gguf
import numpy as np

EMBEDDING = 64
HEADS = 4
LAYERS = 2
FEED_FORWARD = 128
CONTEXT = 256

UNK, BOS, EOS = 0, 1, 2
WORDS = ["\u2581the", "\u2581a", "\u2581cat", "\u2581dog", "\u2581sat", "\u2581on",
         "\u2581mat", "\u2581Paris", "\u2581is", "\u2581capital", "\u2581of",
         "\u2581France", "\u2581hello", "\u2581world", "\u2581and", "\u2581it"]


def vocabulary() -> tuple[list[str], list[int]]:
    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)] + WORDS
    types = ([gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
             + [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.NORMAL] * len(WORDS))
    return tokens, [int(t) for t in types]


def byte_token(value: int) -> int:
    """The id of the token that stands for one raw byte."""
    return 3 + value


def write_tiny_llama(path: Path, *, architecture: str = "llama", seed: int = 0,
                     always_emit: int | None = None,
                     tokens: list[str] | None = None,
                     block_count: int = LAYERS) -> Path:
    rng = np.random.default_rng(seed)
    token_list, token_types = vocabulary()
    if tokens is not None:
        token_list = tokens
        token_types = token_types[: len(tokens)] + [int(gguf.TokenType.NORMAL)] * max(
            0, len(tokens) - len(token_types))
    vocab = len(token_list)

    def weights(*shape: int) -> np.ndarray:
        return (rng.standard_normal(shape) * 0.5).astype(np.float32)

    writer = gguf.GGUFWriter(str(path), architecture)
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(EMBEDDING)
    writer.add_block_count(block_count)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(EMBEDDING // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(token_list)
    writer.add_token_scores([0.0] * vocab)
    writer.add_token_types(token_types)
    writer.add_bos_token_id(BOS)
    writer.add_eos_token_id(EOS)
    writer.add_unk_token_id(UNK)

    token_embedding = weights(vocab, EMBEDDING)
    output = weights(vocab, EMBEDDING)
    silent_layers = always_emit is not None
    if always_emit is not None:
        direction = np.abs(weights(EMBEDDING)) + 0.1
        token_embedding = np.tile(direction, (vocab, 1))
        output = np.zeros((vocab, EMBEDDING), dtype=np.float32)
        output[always_emit] = direction
    writer.add_tensor("token_embd.weight", token_embedding)
    writer.add_tensor("output_norm.weight", np.ones(EMBEDDING, dtype=np.float32))
    writer.add_tensor("output.weight", output)
    for layer in range(LAYERS):
        name = f"blk.{layer}"
        writer.add_tensor(f"{name}.attn_norm.weight", np.ones(EMBEDDING, dtype=np.float32))
        writer.add_tensor(f"{name}.ffn_norm.weight", np.ones(EMBEDDING, dtype=np.float32))
        for part in ("attn_q", "attn_k", "attn_v"):
            writer.add_tensor(f"{name}.{part}.weight", weights(EMBEDDING, EMBEDDING))
        attention_out = weights(EMBEDDING, EMBEDDING)
        down = weights(EMBEDDING, FEED_FORWARD)
        if silent_layers:
            attention_out[:] = 0.0
            down[:] = 0.0
        writer.add_tensor(f"{name}.attn_output.weight", attention_out)
        writer.add_tensor(f"{name}.ffn_gate.weight", weights(FEED_FORWARD, EMBEDDING))
        writer.add_tensor(f"{name}.ffn_up.weight", weights(FEED_FORWARD, EMBEDDING))
        writer.add_tensor(f"{name}.ffn_down.weight", down)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path
