"""Tokenizer files with the pipelines of the catalogue's chat, vision and rerank rows, and
the `tokenizers` library's ids and decodings for a table of texts.

The published checkpoints of those rows are not served here, so each pipeline is built
with the `tokenizers` library itself (a small BPE trained on a fixed corpus, with the
normalizers, pre-tokenizers, added tokens, post-processor and decoders a tokenizer.json
of that family holds) and saved as it writes tokenizer.json. Run by hand with the
reference venv:

    $(test-support/reference/make-venv.sh) test-support/reference/make_tokenizer_reference.py

It writes test-support/reference/tokenizers/<pipeline>.tokenizer.json and
<pipeline>.reference.json (texts, ids with the special tokens the post-processor adds,
and decodings with and without the special tokens), and records the library's version.
"""
import json
import os

import tokenizers
from tokenizers import Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "tokenizers")

# The split patterns of the families' tokenizer.json files.
QWEN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
        r"|\s+(?!\S)|\s+")
LLAMA3 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
          r"|\s+(?!\S)|\s+")
O200K = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
         r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
         r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
TEKKEN = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
          r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}"
          r"| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")

CORPUS = [
    "The quick brown fox jumps over the lazy dog. The dog didn't care; it's asleep.",
    "In 1969, Neil Armstrong walked on the Moon. Apollo 11 landed on July 20, 1969 at 20:17 UTC.",
    "def fibonacci(n):\n    if n < 2:\n        return n\n    return fibonacci(n - 1) + fibonacci(n - 2)\n",
    "Caf\u00e9s in Paris serve cr\u00e8me br\u00fbl\u00e9e; na\u00efve r\u00e9sum\u00e9s list fa\u00e7ades.",
    "\u4f60\u597d\uff0c\u4e16\u754c\u3002\u4eca\u5929\u5929\u6c14\u5f88\u597d\u3002\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3067\u3059\u3002",
    "We'll see what they've done. I'm sure you're right, aren't you? HELLO World, CamelCase words.",
    "Prices: $3.50, \u20ac4.20 and 1,000,000 units; call 555-0123.\n\n\tIndented line\r\nWindows line",
    "The assistant answers: Paris is the capital of France. Berlin is the capital of Germany.",
]

TEXTS = [
    "",
    "Hello, world!",
    "The year 2024 had 366 days; call 555-0123 before 10:30.",
    "3.14159265358979 and 1,000,000 and 007",
    "Caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u00c5ngstr\u00f6m fa\u00e7ade Stra\u00dfe e\u0301 A\u030a",
    "\u4f60\u597d\uff0c\u4e16\u754c\u3002\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3001\ud55c\uad6d\uc5b4",
    "\U0001f44b\U0001f3fd family \U0001f468\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466 flag \U0001f1f8\U0001f1ea!",
    "  leading\ttabs\t\there\n\n\nnewlines   trailing   ",
    "\u0663\u0664\u0665 \u216b \u00bd x\u00b2 \uff11\uff12\uff13",
    "def f(x):\n    return x**2  # square\r\n",
    "I'm sure THEY'VE said we'll go, don't you? CamelCaseWord HTTPServer",
    " ",
    "\n",
    "a/b/c\n/path",
]


def byte_level_bpe(split_pattern, special, added, normalizer=None, prefix=None):
    tokenizer = Tokenizer(models.BPE())
    if normalizer is not None:
        tokenizer.normalizer = normalizer
    steps = [] if prefix is None else [prefix]
    if split_pattern is not None:
        steps.append(pre_tokenizers.Split(Regex(split_pattern), behavior="isolated", invert=False))
        steps.append(pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=False, use_regex=False))
    else:
        steps.append(pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True))
    tokenizer.pre_tokenizer = pre_tokenizers.Sequence(steps)
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=700, min_frequency=1, special_tokens=special,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tokenizer.train_from_iterator(CORPUS * 3, trainer=trainer)
    if added:
        tokenizer.add_tokens([tokenizers.AddedToken(t, special=False, normalized=False) for t in added])
    return tokenizer


def with_template(tokenizer, bos):
    return processors.TemplateProcessing(single=f"{bos} $A", pair=f"{bos} $A {bos} $B",
                                         special_tokens=[(bos, tokenizer.token_to_id(bos))])


def qwen():
    # Qwen3, Qwen3-VL, Qwen2.5-VL (olmOCR), Qwen3.5/3.6, Qwen3-Coder, Qwen3-Reranker.
    t = byte_level_bpe(QWEN, ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|image_pad|>"],
                       ["<think>", "</think>", "<tool_call>", "</tool_call>"], normalizer=normalizers.NFC())
    t.post_processor = processors.ByteLevel(trim_offsets=False)
    return t, ["<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nHello",
               "x<|vision_start|><|image_pad|><|image_pad|>y", "<tool_call>{\"a\": 1}</tool_call>",
               "<|im_start|> spaced <|im_end|>", "<think>"]


def llama3():
    # Llama 3 style: the template adds the begin token.
    t = byte_level_bpe(LLAMA3, ["<|begin_of_text|>", "<|end_of_text|>", "<|eot_id|>", "<|start_header_id|>",
                                "<|end_header_id|>"], [])
    t.post_processor = processors.Sequence([processors.ByteLevel(trim_offsets=False),
                                            with_template(t, "<|begin_of_text|>")])
    return t, ["<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>", "12345678901"]


def o200k():
    # gpt-oss and Phi-4-mini.
    t = byte_level_bpe(O200K, ["<|endoftext|>", "<|start|>", "<|end|>", "<|message|>", "<|channel|>",
                               "<|user|>", "<|assistant|>"], [])
    return t, ["<|start|>user<|message|>Hi<|end|><|start|>assistant<|channel|>final<|message|>",
               "<|user|>Hello<|end|><|assistant|>", "HTTPServer's DON'T we'RE"]


def phi():
    # Phi-4-mini: o200k splits, and added tokens that take the whitespace beside them
    # (rstrip, lstrip) or match only as a whole word (single_word).
    t = byte_level_bpe(O200K, ["<|endoftext|>"], [])
    t.add_special_tokens([tokenizers.AddedToken(c, rstrip=True, normalized=False, special=True)
                          for c in ("<|system|>", "<|user|>", "<|assistant|>", "<|end|>")])
    t.add_tokens([tokenizers.AddedToken("<mask>", lstrip=True, normalized=False),
                  tokenizers.AddedToken("<both>", lstrip=True, rstrip=True, normalized=False),
                  tokenizers.AddedToken("cat", single_word=True, normalized=False),
                  tokenizers.AddedToken("na\u00efve", single_word=True, lstrip=True, normalized=True)])
    return t, ["<|system|>\n  Be brief.<|end|>\n<|user|>  Hi \n<|end|>\n<|assistant|>\n\nHello<|end|>",
               "a   <mask> b \u3000<mask>c<mask>", "x  <both>  y<both>\n\n<both>",
               "cat cats bobcat cat_x cat. (cat) _cat caf\u00e9cat cat1 \u00e9cat",
               "na\u00efve na\u00efvety  na\u00efve!", "<|user|>   <|end|>   <|assistant|>", "\u00a0\u2003<mask>"]


def tekken():
    # Mistral Small 3.x and Devstral: the template adds the begin token.
    t = byte_level_bpe(TEKKEN, ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"], [])
    t.post_processor = with_template(t, "<s>")
    return t, ["[INST]Hello[/INST]Hi</s>", "[SYSTEM_PROMPT]Be brief.[/SYSTEM_PROMPT][INST] 12 + 34? [/INST]"]


def glm():
    # GLM-4.x and GLM-OCR: no normalizer, no template.
    t = byte_level_bpe(LLAMA3, ["<|endoftext|>", "[gMASK]", "<sop>", "<|system|>", "<|user|>", "<|assistant|>"],
                       ["<think>", "</think>"])
    return t, ["[gMASK]<sop><|user|>\nHi<|assistant|>\n<think></think>\nHello"]


def digits():
    # SmolLM-style digit split in its two forms.
    t = byte_level_bpe(None, ["<|endoftext|>", "<|im_start|>", "<|im_end|>"], [],
                       prefix=pre_tokenizers.Digits(individual_digits=False))
    return t, ["1234567890 12 3", "\u0663\u0664\u0665x\u00bd\u00bd"]


def gemma():
    # Gemma 3/4: spaces become U+2581, byte fallback for characters outside the vocabulary,
    # the template adds the begin token, and the decoders undo the mark and the bytes.
    special = ["<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>", "<start_of_image>"]
    t = Tokenizer(models.BPE(unk_token="<unk>", byte_fallback=True))
    t.normalizer = normalizers.Replace(" ", "\u2581")
    t.pre_tokenizer = pre_tokenizers.Split(" ", behavior="merged_with_previous", invert=False)
    trainer = trainers.BpeTrainer(vocab_size=500, min_frequency=2, special_tokens=special, show_progress=False,
                                  limit_alphabet=60)
    t.train_from_iterator(CORPUS * 3, trainer=trainer)
    spec = json.loads(t.to_str())
    vocab = spec["model"]["vocab"]
    for b in range(256):
        vocab.setdefault(f"<0x{b:02X}>", len(vocab))
    t = Tokenizer.from_str(json.dumps(spec))
    t.post_processor = with_template(t, "<bos>")
    t.decoder = decoders.Sequence([decoders.Replace("\u2581", " "), decoders.ByteFallback(), decoders.Fuse()])
    return t, ["<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n", "<bos>a<eos>", "zzz qqq \u00ff\u0101"]


PIPELINES = {"qwen": qwen, "llama3": llama3, "o200k": o200k, "phi": phi, "tekken": tekken, "glm": glm, "digits": digits,
             "gemma": gemma}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, build in PIPELINES.items():
        tokenizer, extra = build()
        path = os.path.join(OUT, name + ".tokenizer.json")
        tokenizer.save(path)
        # What the engine reads is the saved file, so the reference is taken from it too.
        saved = Tokenizer.from_file(path)
        rows = []
        for text in TEXTS + extra:
            ids = saved.encode(text).ids
            rows.append({"text": text, "ids": ids, "decoded": saved.decode(ids, skip_special_tokens=False),
                         "decoded_skip_special": saved.decode(ids, skip_special_tokens=True)})
        with open(os.path.join(OUT, name + ".reference.json"), "w", encoding="utf-8") as f:
            json.dump({"tokenizers": tokenizers.__version__, "pipeline": name, "texts": rows}, f, ensure_ascii=False,
                      indent=1)
            f.write("\n")
        print(f"{name}: {len(rows)} texts, vocabulary {saved.get_vocab_size()}")


if __name__ == "__main__":
    main()
