/*
 * Keeps a fixed table of synthetic decoder shapes and finds one by its exact, case-sensitive name.
 * The table is built once, on the first call, and later calls return references into it, so a
 * shape found here stays valid while the benchmark runs.
 */
#include "engine/bench/bench_models.h"

#include <stdexcept>

namespace nerrin::bench {
namespace {

testing::TinyDecoderSpec shape(int vocab, int hidden, int intermediate, int layers, int heads, int kv_heads,
                               int head_dim, int group_size) {
  testing::TinyDecoderSpec spec;
  spec.vocab_size = vocab;
  spec.hidden_size = hidden;
  spec.intermediate_size = intermediate;
  spec.num_layers = layers;
  spec.num_heads = heads;
  spec.num_kv_heads = kv_heads;
  spec.head_dim = head_dim;
  spec.tie_word_embeddings = true;
  spec.bits = 4;
  spec.group_size = group_size;
  return spec;
}

}  // namespace

const std::vector<BenchModel>& bench_models() {
  static const std::vector<BenchModel> models = {
      {"tiny", shape(512, 64, 128, 2, 4, 2, 16, 32)},
      {"small", shape(32000, 512, 1408, 8, 8, 2, 64, 64)},
      {"medium", shape(151936, 896, 4864, 24, 14, 2, 64, 64)},
  };
  return models;
}

const BenchModel& bench_model(const std::string& name) {
  for (const BenchModel& m : bench_models())
    if (m.name == name) return m;
  // Reached when no name matched: for "big" the message ends with "(choose from tiny, small,
  // medium)", in table order.
  std::string choices;
  for (const BenchModel& m : bench_models()) choices += (choices.empty() ? "" : ", ") + m.name;
  throw std::invalid_argument("unknown model \"" + name + "\" (choose from " + choices + ")");
}

}  // namespace nerrin::bench
