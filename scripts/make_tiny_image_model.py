"""Writes a tiny image model with random weights for stable-diffusion.cpp.

    python scripts/make_tiny_image_model.py FOLDER [--seed N]

prints the parts it wrote as JSON ({"diffusion_model": path, "llm": path,
"taesd": path}), the form Scheduler(image_model=...) takes.

The model is of the Flux type that stable-diffusion.cpp recognises as
"Ovis-Image" by the gate projection of its first double block, and reads
every size from the weights' shapes, so it can be made small: one double
and one single transformer block of width 256, a text encoder of the Qwen3
type with one layer of width 64 (the library builds the tokenizer in, so the
full vocabulary is there, and fixes its heads at 32 + 8 of width 128), and a
tiny-autoencoder decoder from 16 latent channels. About 16 million
parameters, 32 MB in float16; a 64x64 image in 4 steps takes a fraction of
a second. Its images are noise (the weights are random), but the same seed,
prompt and settings give the same pixels, and another seed or prompt
changes them. Only numpy is needed: the safetensors format is a JSON header
before the raw tensors.
"""

from __future__ import annotations

import argparse
import json
import struct
import sys
from pathlib import Path

import numpy as np

# The diffusion transformer.
HIDDEN = 256
HEAD = 128                # the width of the rotary position axes (16 + 56 + 56)
MLP = 4 * HIDDEN
LATENT_CHANNELS = 16
PATCH = 2                 # latents enter in 2x2 patches
# The text encoder (Qwen3 type).
TEXT = 64
TEXT_MLP = 128
VOCABULARY = 151_936
TEXT_HEADS, TEXT_KV_HEADS, TEXT_HEAD = 32, 8, 128
# The decoder (tiny autoencoder).
DECODER = 64
DECODER_BLOCKS = {2, 3, 4, 7, 8, 9, 12, 13, 14, 17}  # residual blocks; 6, 11, 16 follow upsampling


def diffusion_model_shapes() -> dict[str, tuple[int, ...]]:
    patch_in = LATENT_CHANNELS * PATCH * PATCH
    shapes: dict[str, tuple[int, ...]] = {
        "img_in.weight": (HIDDEN, patch_in), "img_in.bias": (HIDDEN,),
        "txt_in.weight": (HIDDEN, TEXT), "txt_in.bias": (HIDDEN,),
        "txt_norm.scale": (TEXT,),
        "time_in.in_layer.weight": (HIDDEN, 256), "time_in.in_layer.bias": (HIDDEN,),
        "time_in.out_layer.weight": (HIDDEN, HIDDEN), "time_in.out_layer.bias": (HIDDEN,),
        "final_layer.adaLN_modulation.1.weight": (2 * HIDDEN, HIDDEN),
        "final_layer.adaLN_modulation.1.bias": (2 * HIDDEN,),
        "final_layer.linear.weight": (patch_in, HIDDEN), "final_layer.linear.bias": (patch_in,),
    }
    for stream in ("img", "txt"):
        block = f"double_blocks.0.{stream}"
        shapes |= {
            f"{block}_mod.lin.weight": (6 * HIDDEN, HIDDEN), f"{block}_mod.lin.bias": (6 * HIDDEN,),
            f"{block}_attn.qkv.weight": (3 * HIDDEN, HIDDEN), f"{block}_attn.qkv.bias": (3 * HIDDEN,),
            f"{block}_attn.norm.query_norm.scale": (HEAD,),
            f"{block}_attn.norm.key_norm.scale": (HEAD,),
            f"{block}_attn.proj.weight": (HIDDEN, HIDDEN), f"{block}_attn.proj.bias": (HIDDEN,),
        }
        for projection in ("gate_proj", "up_proj"):
            shapes[f"{block}_mlp.{projection}.weight"] = (MLP, HIDDEN)
            shapes[f"{block}_mlp.{projection}.bias"] = (MLP,)
        shapes[f"{block}_mlp.down_proj.weight"] = (HIDDEN, MLP)
        shapes[f"{block}_mlp.down_proj.bias"] = (HIDDEN,)
    single = "single_blocks.0"
    # linear1 holds q, k, v and the gate and up projections side by side.
    shapes |= {
        f"{single}.linear1.weight": (3 * HIDDEN + 2 * MLP, HIDDEN),
        f"{single}.linear1.bias": (3 * HIDDEN + 2 * MLP,),
        f"{single}.linear2.weight": (HIDDEN, HIDDEN + MLP), f"{single}.linear2.bias": (HIDDEN,),
        f"{single}.modulation.lin.weight": (3 * HIDDEN, HIDDEN),
        f"{single}.modulation.lin.bias": (3 * HIDDEN,),
        f"{single}.norm.query_norm.scale": (HEAD,), f"{single}.norm.key_norm.scale": (HEAD,),
    }
    return shapes


def text_encoder_shapes() -> dict[str, tuple[int, ...]]:
    layer = "model.layers.0"
    return {
        "model.embed_tokens.weight": (VOCABULARY, TEXT),
        "model.norm.weight": (TEXT,),
        f"{layer}.input_layernorm.weight": (TEXT,),
        f"{layer}.post_attention_layernorm.weight": (TEXT,),
        f"{layer}.self_attn.q_proj.weight": (TEXT_HEADS * TEXT_HEAD, TEXT),
        f"{layer}.self_attn.k_proj.weight": (TEXT_KV_HEADS * TEXT_HEAD, TEXT),
        f"{layer}.self_attn.v_proj.weight": (TEXT_KV_HEADS * TEXT_HEAD, TEXT),
        f"{layer}.self_attn.o_proj.weight": (TEXT, TEXT_HEADS * TEXT_HEAD),
        f"{layer}.self_attn.q_norm.weight": (TEXT_HEAD,),
        f"{layer}.self_attn.k_norm.weight": (TEXT_HEAD,),
        f"{layer}.mlp.gate_proj.weight": (TEXT_MLP, TEXT),
        f"{layer}.mlp.up_proj.weight": (TEXT_MLP, TEXT),
        f"{layer}.mlp.down_proj.weight": (TEXT, TEXT_MLP),
    }


def decoder_shapes() -> dict[str, tuple[int, ...]]:
    conv = (DECODER, DECODER, 3, 3)
    shapes: dict[str, tuple[int, ...]] = {
        "decoder.layers.0.weight": (DECODER, LATENT_CHANNELS, 3, 3),
        "decoder.layers.0.bias": (DECODER,),
        "decoder.layers.18.weight": (3, DECODER, 3, 3), "decoder.layers.18.bias": (3,),
    }
    for index in (6, 11, 16):
        shapes[f"decoder.layers.{index}.weight"] = conv  # after upsampling, no bias
    for index in sorted(DECODER_BLOCKS):
        for part in (0, 2, 4):
            shapes[f"decoder.layers.{index}.conv.{part}.weight"] = conv
            shapes[f"decoder.layers.{index}.conv.{part}.bias"] = (DECODER,)
    return shapes


def random_weights(shapes: dict[str, tuple[int, ...]],
                   rng: np.random.Generator) -> dict[str, np.ndarray]:
    """Scales of normalisations are 1; everything else is small noise, so
    that the activations stay finite through the few layers."""
    weights = {}
    for name, shape in shapes.items():
        if name.endswith((".scale", "norm.weight", "layernorm.weight")):
            weights[name] = np.ones(shape, np.float16)
        else:
            fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else shape[0]
            weights[name] = (rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float16)
    return weights


def write_safetensors(path: Path, tensors: dict[str, np.ndarray]) -> None:
    header: dict[str, object] = {}
    offset = 0
    for name, array in tensors.items():
        header[name] = {"dtype": "F16", "shape": list(array.shape),
                        "data_offsets": [offset, offset + array.nbytes]}
        offset += array.nbytes
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)  # the data starts 8-byte aligned
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for array in tensors.values():
            out.write(np.ascontiguousarray(array).tobytes())


def write_tiny_image_model(folder: Path, *, seed: int = 0) -> dict[str, str]:
    """Writes the three parts into `folder` (created if needed) and returns
    them by part name, as paths in text."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    parts = {"diffusion_model": diffusion_model_shapes(), "llm": text_encoder_shapes(),
             "taesd": decoder_shapes()}
    paths = {}
    for part, shapes in parts.items():
        path = folder / f"tiny-{part}.safetensors"
        write_safetensors(path, random_weights(shapes, rng))
        paths[part] = str(path)
    return paths


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    print(json.dumps(write_tiny_image_model(args.folder, seed=args.seed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
