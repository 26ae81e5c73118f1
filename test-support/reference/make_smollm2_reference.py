"""Reference numbers for HuggingFaceTB/SmolLM2-135M-Instruct, from the outside libraries.

Run by hand with the reference venv when the hub's main commit changes:

    $(test-support/reference/make-venv.sh) test-support/reference/make_smollm2_reference.py

It writes, under test-support/reference/smollm2-135m-instruct/, keyed by the commit:
- tokenizer.json: ids of the `tokenizers` library for a table of texts, and their decoding;
- template.json: transformers' apply_chat_template renderings of a table of conversations;
- bf16.json / mlx4.json: for a table of prompts, the prompt's ids, the top-k logits at
  every position, 32 greedy tokens (no stop at end of text), and the smallest top-1
  margin on the way; bf16.logits / mlx4.logits: the last position's logits of every
  prompt, little-endian IEEE half, prompt after prompt.
"bf16" is the published checkpoint computed in float32; "mlx4" is its MLX 4-bit form,
made by test-support/realmodel/quantize_mlx_4bit.py (the script CI runs too), computed
on the dequantized weights.
"""
import argparse
import json
import os
import sys
import tempfile

import numpy as np
import torch
from huggingface_hub import HfApi, snapshot_download
from tokenizers import Tokenizer
from transformers import AutoModelForCausalLM, AutoTokenizer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "realmodel"))
import quantize_mlx_4bit  # noqa: E402

REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"
FILES = ["config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
         "special_tokens_map.json", "model.safetensors"]
OUT = os.path.join(HERE, "smollm2-135m-instruct")
TOP_K = 5
GREEDY = 32

TEXTS = [
    "",
    "Hello, world!",
    "The year 2024 had 366 days; call 555-0123 before 10:30.",
    "3.14159265358979 and 1,000,000 and 007",
    "Caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u00c5ngstr\u00f6m fa\u00e7ade Stra\u00dfe e\u0301",
    "\u4f60\u597d\uff0c\u4e16\u754c\u3002\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3001\ud55c\uad6d\uc5b4",
    "\U0001f44b\U0001f3fd family \U0001f468\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466 flag \U0001f1f8\U0001f1ea!",
    "  leading\ttabs\t\there\n\n\nnewlines   trailing   ",
    "\u0663\u0664\u0665 \u216b \u00bd x\u00b2 \uff11\uff12\uff13",
    "<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n",
    "a<|endoftext|>b<|im_end|>c <repo_name> d",
    "def f(x):\n    return x**2  # square\n",
    "I'm sure they've said we'll go, don't you?",
    " ",
    "\n",
]

CONVERSATIONS = [
    ([{"role": "user", "content": "Hello!"}], True),
    ([{"role": "system", "content": "You answer briefly."},
      {"role": "user", "content": "What is 2+2?"},
      {"role": "assistant", "content": "4."},
      {"role": "user", "content": "And 3+3?"}], True),
    ([{"role": "user", "content": "Say hi."}, {"role": "assistant", "content": "Hi!"}], False),
    ([{"role": "user", "content": "Caf\u00e9 \u4f60\u597d \U0001f44b\n  spaced  "}], True),
    ([{"role": "system", "content": ""}, {"role": "user", "content": ""}], False),
]

CHAT_PROMPT = [{"role": "user", "content": "What is the capital of France?"}]
# Prompts whose greedy continuations keep a top-1 margin of at least 0.025 in both
# forms (the json files record it), far above the engine's float32 rounding: a
# near tie would make the greedy comparison a coin toss.
PROMPTS = [
    None,  # the chat rendering of CHAT_PROMPT with the generation prompt
    "The capital of Japan is",
    "def fibonacci(n):\n",
    "Question: What is 12 times 12?\nAnswer:",
]


def snapshot(args):
    if args.snapshot:
        return args.commit, args.snapshot
    commit = HfApi().model_info(REPO).sha
    return commit, snapshot_download(REPO, revision=commit, allow_patterns=FILES)


def write_json(name, value):
    with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=1)
        f.write("\n")


def prompt_texts(template_tokenizer):
    texts = []
    for prompt in PROMPTS:
        if prompt is None:
            prompt = template_tokenizer.apply_chat_template(CHAT_PROMPT, tokenize=False, add_generation_prompt=True)
        texts.append(prompt)
    return texts


@torch.no_grad()
def logits_reference(model, tokenizer, texts, commit, name, extra=None):
    prompts = []
    last = []
    for text in texts:
        ids = tokenizer.encode(text).ids
        logits = model(torch.tensor([ids])).logits[0].float()
        values, top = torch.topk(logits, TOP_K, dim=-1)
        last.append(logits[-1].numpy().astype("<f2"))
        sequence = list(ids)
        greedy = []
        margin = float("inf")
        for _ in range(GREEDY):
            step = model(torch.tensor([sequence])).logits[0, -1].float()
            best = torch.topk(step, 2)
            margin = min(margin, float(best.values[0] - best.values[1]))
            token = int(best.indices[0])
            greedy.append(token)
            sequence.append(token)
        prompts.append({
            "text": text,
            "ids": ids,
            "top_ids": top.tolist(),
            "top_values": [[round(float(v), 5) for v in row] for row in values],
            "greedy": greedy,
            "greedy_min_margin": round(margin, 5),
        })
        print(f"{name}: {len(ids)} ids, greedy margin {margin:.4f}: {tokenizer.decode(greedy)!r}")
    write_json(name + ".json", {"repo": REPO, "commit": commit, **(extra or {}), "top_k": TOP_K,
                                "vocab_size": model.config.vocab_size, "prompts": prompts})
    with open(os.path.join(OUT, name + ".logits"), "wb") as f:
        for row in last:
            f.write(row.tobytes())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--snapshot", help="a local snapshot folder instead of fetching the hub's main commit")
    parser.add_argument("--commit", help="the commit of --snapshot")
    args = parser.parse_args()
    commit, folder = snapshot(args)
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(0)
    torch.set_num_threads(4)  # a shared machine: more threads only wait on each other

    tokenizer = Tokenizer.from_file(os.path.join(folder, "tokenizer.json"))
    rows = []
    for text in TEXTS:
        ids = tokenizer.encode(text).ids
        rows.append({"text": text, "ids": ids, "decoded": tokenizer.decode(ids, skip_special_tokens=False),
                     "decoded_skip_special": tokenizer.decode(ids, skip_special_tokens=True)})
    write_json("tokenizer.json", {"repo": REPO, "commit": commit, "texts": rows})

    template_tokenizer = AutoTokenizer.from_pretrained(folder)
    renderings = []
    for messages, generation_prompt in CONVERSATIONS:
        text = template_tokenizer.apply_chat_template(messages, tokenize=False,
                                                      add_generation_prompt=generation_prompt)
        renderings.append({"messages": messages, "add_generation_prompt": generation_prompt, "rendered": text})
    write_json("template.json", {"repo": REPO, "commit": commit, "conversations": renderings})

    texts = prompt_texts(template_tokenizer)
    model = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32, attn_implementation="eager").eval()
    logits_reference(model, tokenizer, texts, commit, "bf16")

    with tempfile.TemporaryDirectory() as scratch:
        quantized = os.path.join(scratch, "mlx4")
        quantize_mlx_4bit.make(folder, quantized)
        sha256 = quantize_mlx_4bit.weights_sha256(quantized)
        weights = {name: torch.from_numpy(np.ascontiguousarray(value))
                   for name, value in quantize_mlx_4bit.dequantized(quantized).items()}
    missing, unexpected = model.load_state_dict(weights, strict=False)
    if unexpected or any(name != "lm_head.weight" for name in missing):
        sys.exit(f"dequantized weights do not fit the model: missing {missing}, unexpected {unexpected}")
    model.tie_weights()
    logits_reference(model, tokenizer, texts, commit, "mlx4", {"weights_sha256": sha256})


if __name__ == "__main__":
    main()
