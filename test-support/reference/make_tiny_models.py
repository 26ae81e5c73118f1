#!/usr/bin/env python3
"""Tiny random decoders built with transformers' own classes, with their reference numbers.

For every architecture the engine's configuration reader accepts, this builds a
model of a few hidden units and two layers with transformers' class for it, and
writes three layouts of the same weights under engine/loading/testdata/tiny/<name>/:

  f32/   as transformers saves it (config.json in the running transformers' schema)
  bf16/  the same, saved in bfloat16
  mlx4/  the MLX affine 4-bit layout (groups of 32, experts stacked as MLX stacks
         them), quantized here in numpy

and beside each a reference.json: for a few prompts of token ids, the top-k logits
at every position, the last position's logits, and 32 greedy tokens, computed by
transformers in float32 on exactly the weights of that layout (bf16-rounded, or
dequantized from the 4-bit codes).

Run by hand with the reference venv (test-support/reference/make-venv.sh):
  $TOLVANE_REFERENCE_VENV/bin/python test-support/reference/make_tiny_models.py [names...]
"""

import json
import os
import shutil
import sys
import zlib

import numpy as np
import torch
import transformers
from safetensors.numpy import save_file
from transformers import AutoConfig, AutoModelForCausalLM

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine", "loading", "testdata", "tiny")
torch.set_num_threads(1)
VOCAB = 128
GROUP = 32
TOP_K = 8
GREEDY = 32
PROMPT_COUNT = 3
# A greedy step whose two best logits lie closer than this (relative to the
# largest) is a near-tie that any rounding may flip: such prompts are not used.
MIN_MARGIN = 0.01

BASE = dict(vocab_size=VOCAB, hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
            num_key_value_heads=1, head_dim=16, max_position_embeddings=256, tie_word_embeddings=False,
            bos_token_id=1, eos_token_id=2, pad_token_id=0)
MOE = dict(moe_intermediate_size=32, num_experts_per_tok=2)
MINISTRAL3_ROPE = {"rope_type": "yarn", "rope_theta": 1000000.0, "factor": 4.0, "original_max_position_embeddings": 64,
                   "max_position_embeddings": 256, "beta_fast": 32.0, "beta_slow": 1.0, "mscale_all_dim": 1.0,
                   "mscale": 1.0, "llama_4_scaling_beta": 0.1}
LINEAR = dict(full_attention_interval=2, linear_conv_kernel_dim=4, linear_key_head_dim=16, linear_value_head_dim=16,
              linear_num_key_heads=2, linear_num_value_heads=2)
# Latent attention with experts after one dense layer (DeepSeek, GLM-4-MoE-Lite).
LATENT = dict(MOE, n_routed_experts=4, n_shared_experts=1, first_k_dense_replace=1, num_key_value_heads=2, head_dim=8,
              kv_lora_rank=32, qk_nope_head_dim=16, qk_rope_head_dim=8, v_head_dim=16)
TWO_KINDS = ["sliding_attention", "full_attention"]
LOCAL_ROPE = {"rope_type": "default", "rope_theta": 10000.0}

# name -> (model_type, extra config keys)
ARCHITECTURES = {
    "llama": ("llama", dict(rope_parameters={"rope_type": "llama3", "rope_theta": 500000.0, "factor": 8.0,
                                              "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                                              "original_max_position_embeddings": 64})),
    "mistral": ("mistral", dict(sliding_window=4)),
    "qwen2": ("qwen2", {}),
    "qwen3": ("qwen3", dict(tie_word_embeddings=True)),
    "qwen3_moe": ("qwen3_moe", dict(MOE, num_experts=4, norm_topk_prob=True)),
    "phi3": ("phi3", dict(partial_rotary_factor=0.75, original_max_position_embeddings=64,
                          rope_parameters={"rope_type": "longrope", "rope_theta": 10000.0,
                                           "partial_rotary_factor": 0.75,
                                           "short_factor": [1.0, 1.1, 1.3, 1.6, 2.0, 2.5],
                                           "long_factor": [1.0, 2.0, 4.0, 8.0, 16.0, 32.0]})),
    "smollm3": ("smollm3", dict(no_rope_layer_interval=2, no_rope_layers=[1, 0])),
    "gemma3": ("gemma3_text", dict(query_pre_attn_scalar=16, sliding_window=4,
                                   layer_types=TWO_KINDS,
                                   rope_parameters={"sliding_attention": LOCAL_ROPE,
                                                    "full_attention": {"rope_type": "linear", "factor": 8.0,
                                                                       "rope_theta": 1000000.0}})),
    "glm4_moe": ("glm4_moe", dict(MOE, n_routed_experts=4, n_shared_experts=1, first_k_dense_replace=1,
                                  n_group=1, topk_group=1, norm_topk_prob=True, routed_scaling_factor=1.5,
                                  rope_parameters={"rope_type": "default", "rope_theta": 10000.0,
                                                   "partial_rotary_factor": 0.5})),
    "gpt_oss": ("gpt_oss", dict(intermediate_size=32, num_local_experts=4, num_experts_per_tok=2, sliding_window=4,
                                layer_types=TWO_KINDS,
                                rope_parameters={"rope_type": "yarn", "factor": 32.0, "beta_fast": 32.0,
                                                 "beta_slow": 1.0, "truncate": False,
                                                 "original_max_position_embeddings": 64, "rope_theta": 150000.0})),
    "deepseek_v2": ("deepseek_v2", dict(LATENT, q_lora_rank=None, routed_scaling_factor=1.0, topk_method="greedy",
                                        norm_topk_prob=False)),
    "deepseek_v3": ("deepseek_v3", dict(LATENT, q_lora_rank=32, n_group=2, topk_group=1, routed_scaling_factor=2.5,
                                        norm_topk_prob=True)),
    "glm4_moe_lite": ("glm4_moe_lite", dict(LATENT, q_lora_rank=32, n_group=1, topk_group=1, routed_scaling_factor=1.8,
                                            norm_topk_prob=True)),
    "gemma4": ("gemma4_text", dict(sliding_window=4, layer_types=TWO_KINDS,
                                   global_head_dim=32, hidden_size_per_layer_input=0, vocab_size_per_layer_input=VOCAB,
                                   tie_word_embeddings=True,
                                   rope_parameters={"sliding_attention": LOCAL_ROPE,
                                                    "full_attention": {"rope_type": "proportional",
                                                                       "partial_rotary_factor": 0.25,
                                                                       "rope_theta": 1000000.0}})),
    "gemma4_moe": ("gemma4_text", dict(sliding_window=4, layer_types=TWO_KINDS,
                                       global_head_dim=32, hidden_size_per_layer_input=0,
                                       vocab_size_per_layer_input=VOCAB, tie_word_embeddings=True,
                                       enable_moe_block=True, num_experts=4, top_k_experts=2,
                                       moe_intermediate_size=32)),
    "mistral3": ("mistral3", {}),
    "ministral3": ("ministral3", dict(rope_parameters=MINISTRAL3_ROPE)),
    "devstral": ("mistral3", dict(text_type="ministral3", rope_parameters=MINISTRAL3_ROPE)),
    "gemma4_vision": ("gemma4", dict(sliding_window=4, layer_types=TWO_KINDS,
                                     global_head_dim=32, hidden_size_per_layer_input=0,
                                     vocab_size_per_layer_input=VOCAB, tie_word_embeddings=True)),
    "gemma3_vision": ("gemma3", dict(query_pre_attn_scalar=16, sliding_window=4, tie_word_embeddings=True,
                                     layer_types=TWO_KINDS)),
    "gemma4_unified": ("gemma4_unified_text", dict(sliding_window=4, tie_word_embeddings=True,
                                                   layer_types=TWO_KINDS,
                                                   global_head_dim=32)),
    "qwen2_vl": ("qwen2_vl", dict(rope_parameters={"rope_type": "default", "rope_theta": 1000000.0,
                                                   "mrope_section": [2, 3, 3]})),
    "qwen3_vl_moe": ("qwen3_vl_moe", dict(MOE, num_experts=4, decoder_sparse_step=1, norm_topk_prob=True,
                                          rope_parameters={"rope_type": "default", "rope_theta": 5000000.0,
                                                           "mrope_section": [4, 2, 2], "mrope_interleaved": True})),
    "qwen3_5": ("qwen3_5_text", dict(LINEAR, layer_types=["linear_attention", "full_attention"],
                                     rope_parameters={"rope_type": "default", "rope_theta": 10000000.0,
                                                      "partial_rotary_factor": 0.5, "mrope_section": [2, 1, 1],
                                                      "mrope_interleaved": True})),
    "qwen3_5_moe": ("qwen3_5_moe_text", dict(LINEAR, **MOE, num_experts=4, shared_expert_intermediate_size=32,
                                             layer_types=["linear_attention", "full_attention"],
                                             rope_parameters={"rope_type": "default", "rope_theta": 10000000.0,
                                                              "partial_rotary_factor": 0.5,
                                                              "mrope_section": [2, 1, 1], "mrope_interleaved": True})),
    "qwen3_next": ("qwen3_next", dict(LINEAR, **MOE, num_experts=4, shared_expert_intermediate_size=32,
                                      layer_types=["linear_attention", "full_attention"], norm_topk_prob=True,
                                      rope_parameters={"rope_type": "default", "rope_theta": 10000000.0,
                                                       "partial_rotary_factor": 0.5})),
    "qwen2_5_vl": ("qwen2_5_vl", dict(rope_parameters={"rope_type": "default", "rope_theta": 1000000.0,
                                                       "mrope_section": [2, 3, 3]})),
    "qwen3_vl": ("qwen3_vl", dict(rope_parameters={"rope_type": "default", "rope_theta": 5000000.0,
                                                   "mrope_section": [4, 2, 2], "mrope_interleaved": True})),
    "glm_ocr": ("glm_ocr", dict(rope_parameters={"rope_type": "default", "rope_theta": 10000.0,
                                                 "partial_rotary_factor": 1.0, "mrope_section": [2, 3, 3]})),
}
# Vision-language wrappers: the text stack is what the engine runs; a one-block
# vision tower keeps the files small.
VISION = {
    "qwen2_5_vl": dict(depth=1, hidden_size=32, intermediate_size=64, num_heads=2, out_hidden_size=32,
                       fullatt_block_indexes=[0], patch_size=2, temporal_patch_size=1, spatial_merge_size=1),
    "qwen2_vl": dict(depth=1, embed_dim=32, hidden_size=32, mlp_ratio=2, num_heads=2, patch_size=2,
                     temporal_patch_size=1),
    "qwen3_vl_moe": dict(depth=1, hidden_size=32, intermediate_size=64, num_heads=2, out_hidden_size=32,
                         num_position_embeddings=16, deepstack_visual_indexes=[0], patch_size=2, temporal_patch_size=1,
                     spatial_merge_size=1),
    "qwen3_vl": dict(depth=1, hidden_size=32, intermediate_size=64, num_heads=2, out_hidden_size=32,
                     num_position_embeddings=16, deepstack_visual_indexes=[0], patch_size=2, temporal_patch_size=1,
                     spatial_merge_size=1),
    "gemma3": dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2, image_size=8,
                   patch_size=2),
    "gemma4": dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2,
                   num_key_value_heads=2, head_dim=16, patch_size=2, position_embedding_size=16),
    "glm_ocr": dict(depth=1, hidden_size=32, intermediate_size=64, num_heads=2, out_hidden_size=32, patch_size=2,
                    temporal_patch_size=1, image_size=8, spatial_merge_size=1),
}


def config_for(name):
    model_type, extra = ARCHITECTURES[name]
    keys = dict(BASE)
    keys.update(extra)
    if model_type == "mistral3":
        text = dict(BASE, model_type=keys.pop("text_type", "mistral"))
        if "rope_parameters" in keys:
            text["rope_parameters"] = keys["rope_parameters"]
        vision = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2, head_dim=16,
                      image_size=8, patch_size=2)
        return AutoConfig.for_model("mistral3", text_config=text, vision_config=vision, spatial_merge_size=1,
                                    tie_word_embeddings=False)
    if model_type in VISION:
        text = dict(keys, model_type=model_type + "_text")
        wrapper = dict(mm_tokens_per_image=4) if model_type == "gemma3" else {}
        return AutoConfig.for_model(model_type, text_config=text, vision_config=VISION[model_type],
                                    tie_word_embeddings=keys["tie_word_embeddings"], **wrapper)
    return AutoConfig.for_model(model_type, **keys)


def randomize(model, seed):
    # transformers' own initialisation gives logits too flat for a top-1 check;
    # wider weights give clear winners.
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for pname, p in model.named_parameters():
            if p.dim() >= 2:
                p.copy_(torch.randn(p.shape, generator=g) * 0.25)
            elif "norm" in pname or pname.endswith("scale"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g) if "gemma" not in model.config.model_type
                        else 0.1 * torch.randn(p.shape, generator=g))
            else:
                p.copy_(0.1 * torch.randn(p.shape, generator=g))


def greedy_run(model, prompt):
    seq, greedy, margin = list(prompt), [], float("inf")
    for _ in range(GREEDY):
        row = model(input_ids=torch.tensor([seq])).logits[0, -1].float()
        top = torch.topk(row, 2).values
        margin = min(margin, float(top[0] - top[1]) / float(row.abs().max()))
        nxt = int(row.argmax())
        greedy.append(nxt)
        seq.append(nxt)
    return greedy, margin


def references(model, seed):
    """Prompts of random token ids whose 32 greedy steps all have a clear winner."""
    rng = np.random.default_rng(seed)
    out = []
    with torch.no_grad():
        for _ in range(400):
            if len(out) == PROMPT_COUNT:
                break
            prompt = [int(v) for v in rng.integers(0, VOCAB, size=int(rng.integers(4, 11)))]
            greedy, margin = greedy_run(model, prompt)
            if margin < MIN_MARGIN:
                continue
            logits = model(input_ids=torch.tensor([prompt])).logits[0].float()
            positions = []
            for row in logits:
                values, idx = torch.topk(row, TOP_K)
                positions.append({"ids": idx.tolist(), "logits": [round(v, 6) for v in values.tolist()],
                                  "max_abs": round(float(row.abs().max()), 6)})
            out.append({"tokens": prompt, "positions": positions,
                        "last_logits": [round(v, 6) for v in logits[-1].tolist()], "greedy": greedy,
                        "greedy_min_margin": round(margin, 6)})
    if len(out) < PROMPT_COUNT:
        raise RuntimeError("no prompts with clear greedy steps")
    return out


def quantize(w):
    """MLX affine quantization along the last axis: codes packed 8 to a uint32, bf16 scales and biases."""
    shape = w.shape
    groups = w.reshape(*shape[:-1], shape[-1] // GROUP, GROUP)
    lo = groups.min(axis=-1, keepdims=True)
    hi = groups.max(axis=-1, keepdims=True)
    scale = np.maximum((hi - lo) / 15.0, 1e-8)
    scale_bf = torch.from_numpy(scale.astype(np.float32)).bfloat16()
    bias_bf = torch.from_numpy(lo.astype(np.float32)).bfloat16()
    s = scale_bf.float().numpy()
    b = bias_bf.float().numpy()
    q = np.clip(np.rint((groups - b) / s), 0, 15).astype(np.uint32)
    deq = (q * s + b).reshape(shape).astype(np.float32)
    q = q.reshape(*shape[:-1], shape[-1] // 8, 8)
    packed = np.zeros(q.shape[:-1], dtype=np.uint32)
    for i in range(8):
        packed |= q[..., i] << np.uint32(4 * i)
    return packed, scale_bf.squeeze(-1), bias_bf.squeeze(-1), deq


def bf16_bits(t):
    return t.contiguous().view(torch.int16).numpy().view(np.uint16)


def quantizable(name, value):
    return value.ndim >= 2 and value.shape[-1] % GROUP == 0 and "norm" not in name and not name.endswith("_bias")


def mlx_layout(model):
    """The MLX 4-bit tensors, and the dequantized state dict transformers runs for the reference."""
    state = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    tensors, dequantized = {}, {}
    renamed = {}
    for name, value in state.items():
        # MLX stacks experts per projection; transformers fuses gate and up.
        if name.endswith("experts.gate_up_proj") and name + "_bias" in state:
            # gpt_oss: [E, D, 2I] applied as x @ W, gate and up interleaved.
            base = name[: -len("gate_up_proj")]
            renamed[name] = [(base + "gate_proj", value[:, :, 0::2].transpose(0, 2, 1)),
                             (base + "up_proj", value[:, :, 1::2].transpose(0, 2, 1))]
            renamed[name + "_bias"] = "bias"
        elif name.endswith("experts.down_proj") and name[: -len("down_proj")] + "down_proj_bias" in state:
            renamed[name] = [(name[: -len("down_proj")] + "down_proj", value.transpose(0, 2, 1))]
            renamed[name + "_bias"] = "bias"
        elif name.endswith("experts.gate_up_proj") and value.ndim == 3:
            half = value.shape[1] // 2
            mlx_base = name[: -len("experts.gate_up_proj")] + (
                "experts.switch_glu." if ".mlp." not in name else "switch_mlp.")
            renamed[name] = [(mlx_base + "gate_proj", value[:, :half]), (mlx_base + "up_proj", value[:, half:])]
        elif name.endswith("experts.down_proj") and value.ndim == 3:
            mlx_base = name[: -len("experts.down_proj")] + (
                "experts.switch_glu." if ".mlp." not in name else "switch_mlp.")
            renamed[name] = [(mlx_base + "down_proj", value)]
    for name, value in state.items():
        if renamed.get(name) == "bias":
            base = name[: -len("_proj_bias")]
            bias = torch.from_numpy(value).bfloat16()
            if name.endswith("gate_up_proj_bias"):
                tensors[base[: -len("gate_up")] + "gate_proj.bias"] = bias[:, 0::2].contiguous()
                tensors[base[: -len("gate_up")] + "up_proj.bias"] = bias[:, 1::2].contiguous()
            else:
                tensors[base + "_proj.bias"] = bias
            dequantized[name] = bias.float().numpy()
        elif name in renamed and name + "_bias" in renamed and name.endswith("gate_up_proj"):
            deq = []
            for mlx_name, part in renamed[name]:
                packed, scales, biases, d = quantize(np.ascontiguousarray(part))
                tensors[mlx_name + ".weight"], tensors[mlx_name + ".scales"], tensors[mlx_name + ".biases"] = (
                    packed, scales, biases)
                deq.append(d.transpose(0, 2, 1))
            both = np.empty_like(value)
            both[:, :, 0::2], both[:, :, 1::2] = deq
            dequantized[name] = both
        elif name in renamed and name + "_bias" in renamed:
            mlx_name, part = renamed[name][0]
            packed, scales, biases, d = quantize(np.ascontiguousarray(part))
            tensors[mlx_name + ".weight"], tensors[mlx_name + ".scales"], tensors[mlx_name + ".biases"] = (
                packed, scales, biases)
            dequantized[name] = np.ascontiguousarray(d.transpose(0, 2, 1))
        elif name in renamed:
            parts = []
            for mlx_name, part in renamed[name]:
                packed, scales, biases, deq = quantize(np.ascontiguousarray(part))
                tensors[mlx_name + ".weight"] = packed
                tensors[mlx_name + ".scales"] = scales
                tensors[mlx_name + ".biases"] = biases
                parts.append(deq)
            dequantized[name] = np.concatenate(parts, axis=1)
        elif quantizable(name, value) and name.endswith(".weight"):
            packed, scales, biases, deq = quantize(value)
            stem = name[: -len(".weight")]
            tensors[name] = packed
            tensors[stem + ".scales"] = scales
            tensors[stem + ".biases"] = biases
            dequantized[name] = deq
        else:
            tensors[name] = torch.from_numpy(value).bfloat16()
            dequantized[name] = torch.from_numpy(value).bfloat16().float().numpy()
    out = {}
    for k, v in tensors.items():
        out[k] = bf16_bits(v) if isinstance(v, torch.Tensor) else v
    return out, dequantized


# MLX-VLM keeps a wrapper's text stack under language_model (its lm_head too)
# and the vision tower at the top.
MLX_VLM_NAMES = [("model.language_model.", "language_model.model."), ("lm_head.", "language_model.lm_head."),
                 ("model.visual.", "vision_tower."), ("model.vision_tower.", "vision_tower."),
                 ("model.multi_modal_projector.", "multi_modal_projector.")]


def mlx_vlm_names(tensors):
    out = {}
    for name, value in tensors.items():
        for old, new in MLX_VLM_NAMES:
            if name.startswith(old):
                name = new + name[len(old):]
                break
        out[name] = value
    return out


def save_mlx(tensors, folder, config):
    # safetensors.numpy has no bfloat16: write the header by hand.
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        arr = tensors[name]
        dtype = {np.uint32: "U32", np.uint16: "BF16", np.float32: "F32"}[arr.dtype.type]
        data = np.ascontiguousarray(arr).tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    header["__metadata__"] = {"format": "mlx"}
    raw = json.dumps(header, separators=(",", ":")).encode()
    raw += b" " * (-len(raw) % 8)
    with open(os.path.join(folder, "model.safetensors"), "wb") as f:
        f.write(len(raw).to_bytes(8, "little"))
        f.write(raw)
        for blob in blobs:
            f.write(blob)
    config = dict(config)
    config["quantization"] = {"group_size": GROUP, "bits": 4, "mode": "affine"}
    config["quantization_config"] = config["quantization"]
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2, sort_keys=True)


def write_reference(folder, name, layout, refs):
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"architecture": name, "layout": layout, "transformers": transformers.__version__,
                   "torch": torch.__version__, "prompts": refs}, f, separators=(",", ":"))


def build(name, seed):
    config = config_for(name)
    torch.manual_seed(seed)
    if ARCHITECTURES[name][0] == "mistral3" or ARCHITECTURES[name][0] in VISION:
        from transformers import AutoModelForImageTextToText
        model = AutoModelForImageTextToText.from_config(config, dtype=torch.float32)
    else:
        model = AutoModelForCausalLM.from_config(config, dtype=torch.float32)
    model.eval()
    randomize(model, seed)
    base = os.path.join(ROOT, name)
    shutil.rmtree(base, ignore_errors=True)

    f32 = os.path.join(base, "f32")
    model.save_pretrained(f32)
    write_reference(f32, name, "f32", references(model, seed))

    # bf16: the reference computes in float32 on the bf16-rounded weights.
    mlx_tensors, dequantized = mlx_layout(model)
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(p.bfloat16().float())
    bf16 = os.path.join(base, "bf16")
    model.to(torch.bfloat16).save_pretrained(bf16)
    model.to(torch.float32)
    write_reference(bf16, name, "bf16", references(model, seed))

    mlx = os.path.join(base, "mlx4")
    os.makedirs(mlx)
    with open(os.path.join(f32, "config.json")) as f:
        saved_config = json.load(f)
    if "text_config" in saved_config:
        mlx_tensors = mlx_vlm_names(mlx_tensors)
    save_mlx(mlx_tensors, mlx, saved_config)
    model.load_state_dict({k: torch.from_numpy(v) for k, v in dequantized.items()}, strict=False)
    write_reference(mlx, name, "mlx4", references(model, seed))
    for folder in (f32, bf16):
        gen = os.path.join(folder, "generation_config.json")
        if os.path.exists(gen):
            os.remove(gen)


def main(argv):
    names = argv or list(ARCHITECTURES)
    print(f"transformers {transformers.__version__}, torch {torch.__version__}")
    failed = []
    for name in names:
        try:
            build(name, zlib.crc32(name.encode()))
            print(f"{name}: written", flush=True)
        except Exception as e:  # report every architecture, then fail
            failed.append(name)
            print(f"{name}: FAILED {type(e).__name__}: {e}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
