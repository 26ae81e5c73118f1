/*
 * Computes a mixture-of-experts feed-forward step by regrouping the work per expert instead of per
 * token. route scores the tokens and builds flat dispatch lists, and gather copies the input rows
 * into list order, so each active expert owns one contiguous range of rows in gathered_, gate_,
 * up_ and down_. run then queues matrix products in waves, with the activation between gate/up and
 * down, and accumulate_routed scatters the weighted results back to token rows in out. The offsets
 * in list_start_ tie these steps together, so route has to come first and the offsets must stay
 * unchanged until the sum is done.
 */
#include "engine/cpu/experts_block.h"

#include <algorithm>
#include <cmath>

#include "engine/core/matrix_products.h"
#include "engine/cpu/mlp_activation.h"
#include "engine/cpu/product_schedule.h"
#include "engine/cpu/row_kernels.h"
#include "engine/cpu/row_norm.h"
#include "engine/cpu/vector_clones.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {
namespace {

// The expert activation in place over n gate values. Its GELU forms the
// inner cubic term with one fused multiply-add.
NERRIN_VECTOR_CLONES void activate_rows(Activation kind, float limit, float* gate, const float* up, std::size_t n) {
  // The result is up times the GELU of gate, with inner = g + 0.044715 * g cubed; limit plays no
  // part on this branch.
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
  // expert_bytes reads routed_count, so it needs the list_start_ that route has just filled.
  const Section section(profiler, "experts", [&] { return expert_bytes(config, layer, count); });
  gather(config, expert_rows);
  int widest = 0;
  for (const int e : active_) widest = std::max(widest, routed_count(e));
  // Products go out in two waves: gate and up (and the shared gate), then
  // down. The shared expert joins the routed experts' waves when it is no
  // larger than they are (decoding); before a long prefill's routed experts
  // it runs waves of its own, each product split over the pool.
  const bool shared = config.shared_expert_intermediate_size >= 1;
  // For one token, count and widest are both 1 and the shared expert joins. With 256 tokens and a
  // longest list of 60 it runs apart.
  const bool shared_apart = shared && count > widest;
  // accumulate_routed only adds to out, so out must start at zero here; with a shared expert, its
  // down product fills out instead.
  if (!shared) std::fill_n(out, static_cast<std::size_t>(count) * config.hidden_size, 0.0f);
  // Pass 0 exists only for a shared expert that runs apart; pass 1 handles the routed experts plus
  // a shared one that joins them.
  for (int pass = shared_apart ? 0 : 1; pass < 2; ++pass) {
    const bool with_shared = shared && (pass == 0 || !shared_apart);
    const bool with_routed = pass == 1;
    products_.clear();
    if (with_shared) queue_shared_inputs(config, layer, count, expert_rows);
    if (with_routed) queue_routed_inputs(config, layer);
    run_queued(pool);
    // The activations below read what the first wave wrote, so they must follow it. Clearing keeps
    // its products from running again with the down wave.
    products_.clear();
    if (with_shared) {
      activate_shared(config);
      products_.push_back({&layer.shared_down_proj, shared_gate_rows_.data(), count, out});
    }
    if (with_routed) {
      activate_routed(config, layer);
      queue_routed_outputs(config, layer);
    }
    run_queued(pool);
    // Gating has to come after the down product has filled out and before the routed sums are
    // added, or it would scale those as well.
    if (with_shared) gate_shared(config, count, out);
  }
  accumulate_routed(config, layer, out);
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
  // Kept as a member because chosen() and weights() use it as the stride between tokens after the
  // call.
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
  // Counts land one slot up so that the running sum turns them into start offsets. With 3 experts
  // and two tokens picking {2, 0} and {2, 1}, the counts are 0, 1, 1, 2 and the starts 0, 1, 2, 4.
  for (std::size_t i = 0; i < picks; ++i) ++list_start_[chosen_[i] + 1];
  for (int e = 0; e < experts; ++e) list_start_[e + 1] += list_start_[e];
  list_token_.resize(picks);
  list_weight_.resize(picks);
  // list_start_[e] walks forward while filling and is restored afterwards.
  for (std::size_t i = 0; i < picks; ++i) {
    const int at = list_start_[chosen_[i]]++;
    // chosen_ holds k_ entries per token, so i / k_ recovers the token: with k_ = 2, pick 3
    // belongs to token 1.
    list_token_[at] = static_cast<int>(i / k_);
    list_weight_[at] = weights_[i];
  }
  // After filling, each expert's entry has reached the start of the next list: 1, 2, 4, 4 in the
  // example above. Shifting up by one brings back 0, 1, 2, 4. The loop must run downwards, as
  // going up would copy the first entry over all the others.
  for (int e = experts; e > 0; --e) list_start_[e] = list_start_[e - 1];
  list_start_[0] = 0;
}

// Queued products hold raw pointers into the scratch vectors, so none of those vectors may be
// resized between queueing and this call.
void ExpertsBlock::run_queued(ThreadPool& pool) {
  run_products(pool, products_.size(), [&](std::size_t i, ThreadPool& on) {
    const Product& p = products_[i];
    // The product uses the pool that run_products hands it, which decides how far this one product
    // is split.
    matmul(*p.matrix, p.x, p.n, p.y, on);
  });
}

void ExpertsBlock::gather(const DecoderConfig& config, const float* expert_rows) {
  const int h = config.hidden_size;
  const std::size_t picks = list_token_.size();
  active_.clear();
  for (int e = 0; e < config.num_experts; ++e)
    if (routed_count(e) > 0) active_.push_back(e);
  gathered_.resize(picks * h);
  gate_.resize(picks * config.moe_intermediate_size);
  up_.resize(picks * config.moe_intermediate_size);
  down_.resize(picks * h);
  // A token's row is copied once for each expert it picked, so that an expert's input is one dense
  // block for a single matmul.
  for (std::size_t i = 0; i < picks; ++i)
    std::copy_n(expert_rows + static_cast<std::size_t>(list_token_[i]) * h, h, gathered_.data() + i * h);
}

void ExpertsBlock::queue_shared_inputs(const DecoderConfig& config, const DecoderLayer& layer, int count,
                                     const float* expert_rows) {
  const std::size_t cells = static_cast<std::size_t>(count) * config.shared_expert_intermediate_size;
  shared_gate_rows_.resize(cells);
  shared_up_rows_.resize(cells);
  products_.push_back({&layer.shared_gate_proj, expert_rows, count, shared_gate_rows_.data()});
  products_.push_back({&layer.shared_up_proj, expert_rows, count, shared_up_rows_.data()});
  if (config.shared_expert_gate) {
    shared_gate_.resize(static_cast<std::size_t>(count));
    // This product yields one float per token, the raw gate value that gate_shared later passes
    // through the sigmoid.
    products_.push_back({&layer.shared_expert_gate, expert_rows, count, shared_gate_.data()});
  }
}

void ExpertsBlock::activate_shared(const DecoderConfig& config) {
  activate_rows(config.activation, config.swiglu_limit, shared_gate_rows_.data(), shared_up_rows_.data(),
                shared_gate_rows_.size());
}

// Scales the shared expert's output rows by their gate, when it has one.
void ExpertsBlock::gate_shared(const DecoderConfig& config, int count, float* out) const {
  if (!config.shared_expert_gate) return;
  const int h = config.hidden_size;
  for (int t = 0; t < count; ++t) {
    const float s = sigmoid(shared_gate_[t]);
    float* row = out + static_cast<std::size_t>(t) * h;
    for (int i = 0; i < h; ++i) row[i] *= s;
  }
}

void ExpertsBlock::queue_routed_inputs(const DecoderConfig& config, const DecoderLayer& layer) {
  const std::size_t h = static_cast<std::size_t>(config.hidden_size);
  const std::size_t width = static_cast<std::size_t>(config.moe_intermediate_size);
  for (const int e : active_) {
    // first counts rows, so it is multiplied by h for the inputs and by width for the outputs. A
    // list starting at row 2 with width 256 writes from element 512 of gate_.
    const std::size_t first = static_cast<std::size_t>(list_start_[e]);
    const float* x = gathered_.data() + first * h;
    products_.push_back({&layer.expert_gate[e], x, routed_count(e), gate_.data() + first * width});
    products_.push_back({&layer.expert_up[e], x, routed_count(e), up_.data() + first * width});
  }
}

void ExpertsBlock::activate_routed(const DecoderConfig& config, const DecoderLayer& layer) {
  const int width = config.moe_intermediate_size;
  // Biases are stored flat, width values per expert; an empty vector gives null, which add_bias
  // takes as no bias.
  const auto slice_of = [](const std::vector<float>& bias, int e, int width) {
    return bias.empty() ? nullptr : bias.data() + static_cast<std::size_t>(e) * width;
  };
  for (const int e : active_) {
    const std::size_t first = static_cast<std::size_t>(list_start_[e]) * width;
    add_bias(slice_of(layer.expert_gate_bias, e, width), routed_count(e), width, gate_.data() + first);
    add_bias(slice_of(layer.expert_up_bias, e, width), routed_count(e), width, up_.data() + first);
  }
  // One call covers all active experts, since their lists fill gate_ and up_ without gaps. The
  // biases must be added before it, because it overwrites gate_ with the activated product.
  activate_rows(config.activation, config.swiglu_limit, gate_.data(), up_.data(), gate_.size());
}

void ExpertsBlock::queue_routed_outputs(const DecoderConfig& config, const DecoderLayer& layer) {
  const std::size_t h = static_cast<std::size_t>(config.hidden_size);
  const std::size_t width = static_cast<std::size_t>(config.moe_intermediate_size);
  for (const int e : active_) {
    const std::size_t first = static_cast<std::size_t>(list_start_[e]);
    // By now gate_ holds the activated values, so up_ is no longer needed.
    products_.push_back({&layer.expert_down[e], gate_.data() + first * width, routed_count(e), down_.data() + first * h});
  }
}

// Weighted sum on this thread, experts in ascending index, each list in token order.
void ExpertsBlock::accumulate_routed(const DecoderConfig& config, const DecoderLayer& layer, float* out) {
  const int h = config.hidden_size;
  for (const int e : active_) {
    const int first = list_start_[e];
    float* down = down_.data() + static_cast<std::size_t>(first) * h;
    // The bias is added before the weighted sum, so the routing weight scales it along with the
    // row.
    if (!layer.expert_down_bias.empty())
      add_bias(layer.expert_down_bias.data() + static_cast<std::size_t>(e) * h, routed_count(e), h, down);
    // Row r of the list belongs to token list_token_[first + r], so a token's row in out receives
    // one addition per expert it picked, k in total.
    for (int r = 0; r < routed_count(e); ++r)
      add_scaled(list_weight_[first + r], down + static_cast<std::size_t>(r) * h,
                 out + static_cast<std::size_t>(list_token_[first + r]) * h, h);
  }
}

}  // namespace nerrin::cpu_detail
