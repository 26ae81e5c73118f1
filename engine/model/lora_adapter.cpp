/*
 * Merges low-rank adapter pairs into the model's projection matrices in two phases. The first
 * groups the file's tensors by matrix name, matches them to bound matrices and computes each
 * result into its own buffer; the second hands those buffers to the weights and repoints the
 * matrices. Failures are raised in the first phase, which is what keeps a refused adapter from
 * leaving a partial merge.
 */
#include "engine/model/lora_adapter.h"

#include <map>
#include <vector>

#include "engine/core/error.h"

namespace nerrin {
namespace {

struct Pair {
  const TensorView* a = nullptr;
  const TensorView* b = nullptr;
};

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<float> floats_of(const Checkpoint& checkpoint, const TensorView& t) {
  std::vector<float> out(static_cast<std::size_t>(t.numel()));
  load_vector(checkpoint, t.name, t.numel(), out.data());
  return out;
}

}  // namespace

void merge_lora_adapter(DecoderWeights& weights, const std::string& adapter_file, float scale) {
  Checkpoint adapter;
  adapter.add_file(adapter_file);
  const std::string where = "nerrin: adapter " + adapter_file + ": ";

  std::map<std::string, Pair> pairs;
  for (const auto& [name, tensor] : adapter.tensors) {
    if (ends_with(name, ".lora_a")) {
      // The 7 characters removed are the length of ".lora_a", so both halves land under the same
      // matrix name.
      pairs[name.substr(0, name.size() - 7)].a = &tensor;
    } else if (ends_with(name, ".lora_b")) {
      pairs[name.substr(0, name.size() - 7)].b = &tensor;
    } else {
      fail(where + "unexpected tensor " + name);
    }
  }

  // The adaptable matrices by checkpoint path.
  std::map<std::string, Linear*> matrices;
  const DecoderConfig& c = weights.config;
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    // Matrices of skipped layers never enter the map, so an adapter that names one fails the
    // lookup below.
    if (c.is_expert(static_cast<int32_t>(i)) || c.is_linear(static_cast<int32_t>(i)) || c.kv_lora_rank > 0) continue;
    DecoderLayer& l = weights.layers[i];
    for (Linear* m : {&l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj}) {
      if (m->rows > 0) matrices[m->name] = m;
    }
  }

  // Everything is checked and computed before the first matrix changes.
  std::vector<std::pair<Linear*, std::vector<float>>> merged;
  for (const auto& [name, pair] : pairs) {
    if (pair.a == nullptr || pair.b == nullptr) fail(where + name + " needs both lora_a and lora_b");
    const auto found = matrices.find(name);
    if (found == matrices.end()) fail(where + "the model has no adaptable matrix " + name);
    const Linear& base = *found->second;
    const TensorView& a = *pair.a;
    const TensorView& b = *pair.b;
    if (a.shape.size() != 2 || b.shape.size() != 2 || a.shape[0] != base.cols || b.shape[1] != base.rows ||
        a.shape[1] != b.shape[0] || a.shape[1] < 1) {
      fail(where + name + ": lora_a must be [" + std::to_string(base.cols) + ", rank] and lora_b [rank, " +
           std::to_string(base.rows) + "]");
    }
    const std::int64_t rank = a.shape[1];
    const std::vector<float> av = floats_of(adapter, a);
    const std::vector<float> bv = floats_of(adapter, b);
    std::vector<float> dense(static_cast<std::size_t>(base.rows * base.cols));
    for (std::int64_t row = 0; row < base.rows; ++row) {
      float* out = dense.data() + row * base.cols;
      dequantize_row(base, row, out);
      for (std::int64_t col = 0; col < base.cols; ++col) {
        double delta = 0;
        // av is laid out [cols, rank] and bv [rank, rows]. With rank 2 and 8 rows, the delta for
        // row 3, column 1 is av[2]·bv[3] + av[3]·bv[11]. The sum runs in double to limit rounding.
        for (std::int64_t r = 0; r < rank; ++r)
          delta += static_cast<double>(av[static_cast<std::size_t>(col * rank + r)]) *
                   static_cast<double>(bv[static_cast<std::size_t>(r * base.rows + row)]);
        out[col] += static_cast<float>(static_cast<double>(scale) * delta);
      }
    }
    merged.emplace_back(found->second, std::move(dense));
  }

  for (auto& [linear, dense] : merged) {
    // The buffer moves into the weights before its address is taken, so the matrix points at
    // storage that outlives this call.
    weights.adapted_matrices.push_back(std::move(dense));
    Linear& m = *linear;
    // The quantization fields are cleared together with the switch to dense data, so none still
    // describes the old codes.
    m.bits = 0;
    m.mxfp4 = 0;
    m.group_size = 0;
    m.codes = nullptr;
    m.scales = nullptr;
    m.biases = nullptr;
    m.mx_scales = nullptr;
    m.dense = reinterpret_cast<const std::uint8_t*>(weights.adapted_matrices.back().data());
    m.dense_dtype = DType::F32;
  }
}

}  // namespace nerrin
