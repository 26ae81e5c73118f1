#include "engine/cpu/experts_block.h"

#include <algorithm>
#include <cmath>

#include "engine/core/matrix_products.h"
#include "engine/cpu/mlp_activation.h"
#include "engine/cpu/product_schedule.h"
#include "engine/cpu/row_kernels.h"
#include "engine/cpu/vector_clones.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {
namespace {

inline const float* data_or_null(const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); }

// The expert activation in place over n gate values. Its GELU forms the
// inner cubic term with one fused multiply-add.
NERRIN_VECTOR_CLONES void activate_rows(Activation kind, float limit, float* gate, const float* up, std::size_t n) {
  if (kind == Activation::gelu_tanh) {
    for (std::size_t i = 0; i < n; ++i) {
      const float g = gate[i];
      const float inner = std::fma(g * (0.044715f * g), g, g);
      gate[i] = up[i] * ((0.5f * g) * (1.0f + std::tanh(0.7978846f * inner)));
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) gate[i] = activate(kind, gate[i], up[i], limit);
}

// Adds the slice of a per-expert bias to each of `rows` rows of `width`.
void add_bias(const float* bias, int rows, int width, float* y) {
  if (!bias) return;
  for (int r = 0; r < rows; ++r) {
    float* row = y + static_cast<std::size_t>(r) * width;
    for (int i = 0; i < width; ++i) row[i] += bias[i];
  }
}

}  // namespace

void ExpertsBlock::run(const DecoderConfig& config, const DecoderLayer& layer, int count, const float* router_rows,
                       const float* expert_rows, float* out, ThreadPool& pool, Profiler* profiler) {
  {
    const Section section(profiler, "router", [&] { return traffic::linear(layer.router, count); });
    route(config, layer, count, router_rows, pool);
  }
  const Section section(profiler, "experts", [&] { return expert_bytes(config, layer, count); });
  std::fill_n(out, static_cast<std::size_t>(count) * config.hidden_size, 0.0f);
  if (config.shared_expert_intermediate_size >= 1) shared_expert(config, layer, count, expert_rows, out, pool);
  routed_experts(config, layer, expert_rows, out, pool);
}

double ExpertsBlock::expert_bytes(const DecoderConfig& config, const DecoderLayer& layer, int count) const {
  const int h = config.hidden_size;
  double bytes = 0;
  for (int e = 0; e < config.num_experts; ++e) {
    const int c = routed_count(e);
    if (c == 0) continue;
    bytes += traffic::linear(layer.expert_gate[e], c) + traffic::linear(layer.expert_up[e], c) +
             traffic::linear(layer.expert_down[e], c) + traffic::rows(c, 2 * h + config.moe_intermediate_size, 1);
  }
  if (config.shared_expert_intermediate_size >= 1) {
    bytes += traffic::linear(layer.shared_gate_proj, count) + traffic::linear(layer.shared_up_proj, count) +
             traffic::linear(layer.shared_down_proj, count) +
             traffic::rows(count, config.shared_expert_intermediate_size, 1);
    if (config.shared_expert_gate) bytes += traffic::linear(layer.shared_expert_gate, count);
  }
  return bytes;
}

void ExpertsBlock::route(const DecoderConfig& config, const DecoderLayer& layer, int count, const float* router_rows,
                         ThreadPool& pool) {
  const int experts = config.num_experts;
  k_ = config.num_experts_per_tok;
  const std::size_t picks = static_cast<std::size_t>(count) * k_;
  logits_.resize(static_cast<std::size_t>(count) * experts);
  chosen_.resize(picks);
  weights_.resize(picks);
  matmul(layer.router, router_rows, count, logits_.data(), pool);
  const RouterExtras extras{data_or_null(layer.router_bias), data_or_null(layer.score_correction_bias),
                            data_or_null(layer.per_expert_scale)};
  for (int t = 0; t < count; ++t)
    router_.route(config, logits_.data() + static_cast<std::size_t>(t) * experts, extras,
                  chosen_.data() + static_cast<std::size_t>(t) * k_, weights_.data() + static_cast<std::size_t>(t) * k_);

  // Dispatch lists by counting: tokens in order, ranks in order, so each list
  // is in ascending token order.
  list_start_.assign(static_cast<std::size_t>(experts) + 1, 0);
  for (std::size_t i = 0; i < picks; ++i) ++list_start_[chosen_[i] + 1];
  for (int e = 0; e < experts; ++e) list_start_[e + 1] += list_start_[e];
  list_token_.resize(picks);
  list_weight_.resize(picks);
  // list_start_[e] walks forward while filling and is restored afterwards.
  for (std::size_t i = 0; i < picks; ++i) {
    const int at = list_start_[chosen_[i]]++;
    list_token_[at] = static_cast<int>(i / k_);
    list_weight_[at] = weights_[i];
  }
  for (int e = experts; e > 0; --e) list_start_[e] = list_start_[e - 1];
  list_start_[0] = 0;
}

void ExpertsBlock::shared_expert(const DecoderConfig& config, const DecoderLayer& layer, int count,
                                 const float* expert_rows, float* out, ThreadPool& pool) {
  const std::size_t cells = static_cast<std::size_t>(count) * config.shared_expert_intermediate_size;
  gate_.resize(cells);
  up_.resize(cells);
  matmul(layer.shared_gate_proj, expert_rows, count, gate_.data(), pool);
  matmul(layer.shared_up_proj, expert_rows, count, up_.data(), pool);
  activate_rows(config.activation, config.swiglu_limit, gate_.data(), up_.data(), cells);
  matmul(layer.shared_down_proj, gate_.data(), count, out, pool);
  if (!config.shared_expert_gate) return;
  shared_gate_.resize(static_cast<std::size_t>(count));
  matmul(layer.shared_expert_gate, expert_rows, count, shared_gate_.data(), pool);
  const int h = config.hidden_size;
  for (int t = 0; t < count; ++t) {
    const float s = 1.0f / (1.0f + std::exp(-shared_gate_[t]));
    float* row = out + static_cast<std::size_t>(t) * h;
    for (int i = 0; i < h; ++i) row[i] *= s;
  }
}

void ExpertsBlock::routed_experts(const DecoderConfig& config, const DecoderLayer& layer, const float* expert_rows,
                                  float* out, ThreadPool& pool) {
  const int h = config.hidden_size;
  const int width = config.moe_intermediate_size;
  const std::size_t picks = list_token_.size();
  active_.clear();
  for (int e = 0; e < config.num_experts; ++e)
    if (routed_count(e) > 0) active_.push_back(e);

  // The rows of every list, in list order: expert e's rows start at row list_start_[e].
  gathered_.resize(picks * h);
  gate_.resize(picks * width);
  up_.resize(picks * width);
  down_.resize(picks * h);
  for (std::size_t i = 0; i < picks; ++i)
    std::copy_n(expert_rows + static_cast<std::size_t>(list_token_[i]) * h, h, gathered_.data() + i * h);
  // Row `first` of a picks-row buffer of the given width.
  const auto at = [](std::vector<float>& v, int first, int width) {
    return v.data() + static_cast<std::size_t>(first) * width;
  };
  run_products(pool, 2 * active_.size(), [&](std::size_t item, ThreadPool& on) {
    const int e = active_[item / 2];
    const int first = list_start_[e];
    const Linear& matrix = item % 2 == 0 ? layer.expert_gate[e] : layer.expert_up[e];
    matmul(matrix, at(gathered_, first, h), routed_count(e), at(item % 2 == 0 ? gate_ : up_, first, width),
           on);
  });
  const auto slice_of = [](const std::vector<float>& bias, std::size_t at) {
    return bias.empty() ? nullptr : bias.data() + at;
  };
  for (const int e : active_) {
    const int first = list_start_[e];
    add_bias(slice_of(layer.expert_gate_bias, static_cast<std::size_t>(e) * width), routed_count(e), width,
             at(gate_, first, width));
    add_bias(slice_of(layer.expert_up_bias, static_cast<std::size_t>(e) * width), routed_count(e), width,
             at(up_, first, width));
  }
  activate_rows(config.activation, config.swiglu_limit, gate_.data(), up_.data(), picks * width);
  run_products(pool, active_.size(), [&](std::size_t item, ThreadPool& on) {
    const int e = active_[item];
    const int first = list_start_[e];
    matmul(layer.expert_down[e], at(gate_, first, width), routed_count(e), at(down_, first, h), on);
  });

  // Weighted sum on this thread, experts in ascending index, each list in token order.
  for (const int e : active_) {
    const int first = list_start_[e];
    float* down = at(down_, first, h);
    add_bias(slice_of(layer.expert_down_bias, static_cast<std::size_t>(e) * h), routed_count(e), h, down);
    for (int r = 0; r < routed_count(e); ++r)
      add_scaled(list_weight_[first + r], down + static_cast<std::size_t>(r) * h,
                 out + static_cast<std::size_t>(list_token_[first + r]) * h, h);
  }
}

}  // namespace nerrin::cpu_detail
