"""Times sentence-transformers (float32, CPU) on the batch of 29 texts and the one
long text that bench_embedding (compute-service/ArrayLibrary/text_embedding_benchmark.cpp)
embeds.
Run under the same cores, e.g.:
  taskset -c 0-1 $(test-support/reference/make-venv.sh) test-support/reference/bench_embeddings.py
"""
import os
import time

import torch
from sentence_transformers import SentenceTransformer


def texts():
    out = []
    for i in range(29):
        words = " ".join("word%d" % ((i * 31 + w) % 97) for w in range(4 + (i * 7) % 40))
        out.append("Sentence %d of the batch: %s." % (i, words))
    return out


def one_long_text():
    return "".join(" word%d" % w for w in range(100))


def per_call_ms(model, batch):
    model.encode(batch, batch_size=32)
    runs, start = 0, time.perf_counter()
    while time.perf_counter() - start < 2.0:
        model.encode(batch, batch_size=32)
        runs += 1
    return 1e3 * (time.perf_counter() - start) / runs


def main():
    torch.set_num_threads(len(os.sched_getaffinity(0)))
    model = SentenceTransformer("sentence-transformers/all-MiniLM-L6-v2", device="cpu")
    print("sentence-transformers: %.1f ms per batch of 29 on %d threads"
          % (per_call_ms(model, texts()), torch.get_num_threads()))
    print("sentence-transformers: %.1f ms per one long text on %d threads"
          % (per_call_ms(model, [one_long_text()]), torch.get_num_threads()))

if __name__ == "__main__":
    main()
