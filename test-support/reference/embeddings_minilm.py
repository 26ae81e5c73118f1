"""Reference embeddings of sentence-transformers/all-MiniLM-L6-v2 as published.

Token ids from the tokenizers library (the model's tokenizer.json, added tokens
included, truncated as sentence-transformers truncates) and float32 vectors from
sentence-transformers, one per text of the table, written to
data/all-MiniLM-L6-v2.json keyed by the hub's commit. Run with the reference venv:
  $(test-support/reference/make-venv.sh) test-support/reference/embeddings_minilm.py
"""
import json
import os

import torch
from huggingface_hub import HfApi, snapshot_download
from sentence_transformers import SentenceTransformer
from tokenizers import Tokenizer

REPO = "sentence-transformers/all-MiniLM-L6-v2"
HERE = os.path.dirname(os.path.abspath(__file__))

TEXTS = [
    "The quick brown fox jumps over the lazy dog.",
    "Crème brûlée, naïve café, façade, Ångström, Øresund",
    "東京は日本の首都です。中文的句子也一样。",
    "한국어 문장도 임베딩합니다",
    "Wait... what?!?! ---- ((nested)) [[brackets]] ;;;",
    "I love pizza 🍕🍕 and 👩‍👩‍👧 families 🇫🇷",
    "The capital of France is [MASK].",
    "first part [SEP] second part",
    "[CLS] starts, [PAD] pads and [UNK] is unknown",
    "glued[MASK]inside and [mask] in lower case",
    "[MASK][MASK] [SEP][CLS]",
    "",
    "   \t\n  ",
    "tab\tnew\nline\u200bzero-width\u00adsoft\u0007bell",
    "Ｆｕｌｌｗｉｄｔｈ ｌｅｔｔｅｒｓ and ﬁ ligatures",
    "Numbers 3.14159, 1,000,000 and e-mail bob@example.com",
    "antidisestablishmentarianism pneumonoultramicroscopicsilicovolcanoconiosis",
    " ".join(["Long text number %d with several words in it." % i for i in range(40)]),
]


def main():
    commit = HfApi().model_info(REPO).sha
    folder = snapshot_download(REPO, revision=commit)
    tokenizer = Tokenizer.from_file(os.path.join(folder, "tokenizer.json"))
    tokenizer.no_padding()
    model = SentenceTransformer(folder, device="cpu")
    tokenizer.enable_truncation(model.max_seq_length)
    torch.set_num_threads(2)
    vectors = model.encode(TEXTS, convert_to_numpy=True, normalize_embeddings=False, batch_size=32)
    rows = []
    for text, vector in zip(TEXTS, vectors):
        rows.append({"text": text, "ids": tokenizer.encode(text).ids,
                     "embedding": [float("%.8g" % v) for v in vector.tolist()]})
    out = {"repo": REPO, "commit": commit, "max_seq_length": model.max_seq_length,
           "made_by": "test-support/reference/embeddings_minilm.py", "rows": rows}
    path = os.path.join(HERE, "data", "all-MiniLM-L6-v2.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=0)
        f.write("\n")
    print(path, len(rows), [len(r["ids"]) for r in rows])


if __name__ == "__main__":
    main()
