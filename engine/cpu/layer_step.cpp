#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/core/matrix_products.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/gated_activation.h"
#include "engine/cpu/mlp_activation.h"
#include "engine/cpu/row_norm.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {
namespace {

// Activation cells worth a pool dispatch.
constexpr std::size_t kParallelCells = 2048;
// Passes of at least this many tokens (prefill) take the activation inside
// the gate and up products, on each range of rows as soon as it is done:
// the separate pass would read both outputs back from memory.
constexpr int kFusedActivationTokens = 9;

}  // namespace

void DecoderCpu::run_layer(const DecoderLayer& layer, int index, int position, int count) {
  const int h = config_.hidden_size;
  const auto norm_all = [&](const std::vector<float>& weight) {
    const Section section(profiler, "norm", 4.0 * h + 8.0 * h * count);
    const auto rows = [&](std::size_t b, std::size_t e) {
      const std::size_t at = b * static_cast<std::size_t>(h);
      rms_rows(hidden_.data() + at, static_cast<int>(e - b), h, data_or_null(weight), config_.rms_norm_eps,
               config_.norm_offset, normed_.data() + at);
    };
    for_row_ranges(count, rows);
  };
  // A batched pass's few rows (each the next token of its own sequence)
  // take their norms inside the dispatch of the products that read them,
  // and add those products' results to the hidden rows range by range on
  // the threads that made them: the steps between two products then cost
  // neither a serial stretch per row on this thread nor a dispatch. Every
  // number is made by the same arithmetic, so the results are the same.
  // (Their profile is that of the products around them.)
  const bool fused = !batch_rows_.empty() && count >= 2 && count < kParallelRows;
  const bool into_hidden = fused && !config_.sandwich_norms;
  // (Small enough a capture for the function to hold it without allocating.)
  const auto norm_rows = [this](const std::vector<float>& weight) {
    return [this, w = data_or_null(weight)](std::size_t b, std::size_t e) {
      const int width = config_.hidden_size;
      const std::size_t at = b * static_cast<std::size_t>(width);
      rms_rows(hidden_.data() + at, static_cast<int>(e - b), width, w, config_.rms_norm_eps, config_.norm_offset,
               normed_.data() + at);
    };
  };
  const bool standard_attention = !config_.is_linear(index) && config_.kv_lora_rank < 1;
  if (fused && standard_attention) {
    const RowsDone input_norm = norm_rows(layer.input_norm);
    attention_block(layer, index, position, count, &input_norm, into_hidden);
  } else {
    norm_all(layer.input_norm);
    if (config_.is_linear(index))
      linear_attention_block(layer, index, count);
    else if (config_.kv_lora_rank >= 1)
      latent_attention_block(layer, index, position, count);
    else
      attention_block(layer, index, position, count);
  }
  if (!(into_hidden && standard_attention)) add_residual(count, layer.post_attention_norm);
  const bool dense_only = !config_.is_expert(index);
  if (fused && dense_only) {
    const RowsDone pre_mlp_norm = norm_rows(layer.pre_mlp_norm);
    dense_mlp(layer, index, count, &pre_mlp_norm, into_hidden);
  } else {
    norm_all(layer.pre_mlp_norm);
    if (config_.is_expert(index) && !config_.dense_mlp_with_experts) {
      experts(layer, count, normed_.data(), normed_.data());
    } else {
      dense_mlp(layer, index, count);
      if (config_.is_expert(index)) dense_plus_experts(layer, count);
    }
  }
  if (!(into_hidden && dense_only)) add_residual(count, layer.post_mlp_norm);
  if (config_.per_layer_input_size > 0) per_layer_input_step(layer, index, count);
  if (layer.layer_scalar != 1.0f) {
    const Section section(profiler, "residual", 8.0 * h * count);
    for (std::size_t i = 0, e = static_cast<std::size_t>(count) * h; i < e; ++i) hidden_[i] *= layer.layer_scalar;
  }
  add_deepstack(index, position, count);
}

void DecoderCpu::dense_mlp(const DecoderLayer& layer, int index, int count, const RowsDone* make_normed,
                           bool into_hidden) {
  const std::size_t f = static_cast<std::size_t>(config_.intermediate_size_of(index));
  const RowsDone add_to_hidden = residual_ranges(count);
  const std::size_t cells = f * count;
  mlp_gate_.resize(cells);
  mlp_up_.resize(cells);
  Section up(profiler, "mlp_up", [&] {
    return traffic::linear(layer.gate_proj, count) + traffic::linear(layer.up_proj, count) + 4.0 * cells;
  });
  const Activation kind = config_.activation;
  const float limit = config_.swiglu_limit;
  const auto activate_span = [&](float* gate, const float* up, std::size_t n) {
    if (kind == Activation::silu) {
      silu_gated(gate, up, n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) gate[i] = activate(kind, gate[i], up[i], limit);
  };
  const auto activate_cells = [&](std::size_t begin, std::size_t end) {
    activate_span(mlp_gate_.data() + begin, mlp_up_.data() + begin, end - begin);
  };
  const Product products[] = {{&layer.gate_proj, normed_.data(), mlp_gate_.data()},
                              {&layer.up_proj, normed_.data(), mlp_up_.data()}};
  const Linear& down_proj = layer.down_proj;
  if (count > 1 && decode_inputs_ == DecodeInputs::Int8 &&
      layer.gate_proj.rows == layer.up_proj.rows && down_proj.cols == static_cast<std::int64_t>(f) &&
      prepare_int8_inputs(down_proj, count, down_inputs_)) {
    // A prompt or a batched step on 8-bit inputs: each range of cells (whole
    // groups of down_proj's inputs) is activated and quantized for down_proj
    // on the thread that made it, in its cache, so the cells are never
    // written out as floats and read back, and a batched step neither waits
    // on one thread quantizing all its rows' cells nor dispatches the
    // activation apart. Each group's codes depend on its cells alone, so the
    // results are those of the path below.
    const BlocksDone quantize = [&](std::size_t begin, std::size_t end, float* gate, float* up, std::size_t stride) {
      for (std::size_t t = 0; t < static_cast<std::size_t>(count); ++t) activate_span(gate + t * stride, up + t * stride, end - begin);
      fill_int8_inputs(down_inputs_, gate, static_cast<std::int64_t>(stride), count, static_cast<std::int64_t>(begin),
                       static_cast<std::int64_t>(end - begin));
    };
    matmul_paired_blocks(products[0], products[1], count, pool_, decode_inputs_,
                         static_cast<std::size_t>(down_proj.group_size), quantize, make_normed);
    make_normed = nullptr;  // made
    if (down_inputs_.finite) {
      up.end();
      const Section down(profiler, "down_proj", [&] { return traffic::linear(down_proj, count); });
      matmul_int8(down_proj, down_inputs_, count, branch_.data(), pool_, into_hidden ? &add_to_hidden : nullptr);
      return;
    }
    // A cell that is not finite keeps down_proj on floats, as its own
    // product would: the cells are made again, this time kept.
  }
  if (make_normed != nullptr && count >= kFusedActivationTokens) {
    (*make_normed)(0, static_cast<std::size_t>(count));
    make_normed = nullptr;
  }
  if ((count == 1 || count >= kFusedActivationTokens) && layer.gate_proj.rows == layer.up_proj.rows) {
    // Each range of cells is activated on the thread that just made it,
    // while it is in that core's cache: a decode step saves a pool wake-up,
    // a prompt a pass over its cells. Each cell stands alone, so where it is
    // activated changes no result.
    const RowsDone activate_rows = [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = 0; t < static_cast<std::size_t>(count); ++t) activate_cells(t * f + begin, t * f + end);
    };
    if (count == 1) {
      // down_proj's input is prepared range by range as it is activated,
      // instead of on this thread alone while the others wait.
      down_input_.reset(layer.down_proj, decode_inputs_);
      const RowsDone activate_and_prepare = [&](std::size_t begin, std::size_t end) {
        activate_cells(begin, end);
        down_input_.prepare(mlp_gate_.data(), begin, end);
      };
      matvec_pair(layer.gate_proj, layer.up_proj, normed_.data(), mlp_gate_.data(), mlp_up_.data(), pool_,
                  decode_inputs_, activate_and_prepare, down_input_.alignment);
      up.end();
      const Section down(profiler, "down_proj", [&] { return traffic::linear(layer.down_proj, count); });
      matvec_prepared(layer.down_proj, mlp_gate_.data(), down_input_, branch_.data(), pool_, decode_inputs_);
      return;
    }
    matmul_paired(products[0], products[1], count, pool_, decode_inputs_, activate_rows);
  } else {
    if (make_normed != nullptr) matmul_all(products, count, pool_, decode_inputs_, *make_normed);
    else matmul_all(products, count, pool_, decode_inputs_);
    // One exponential per cell: thousands per token run serially between two
    // products unless they go over the pool. Two chunks per thread: a chunk
    // count just above the thread count would leave the others waiting on one
    // thread's second chunk. Each cell stands alone, so the split changes no
    // result.
    if (cells >= kParallelCells) {
      const std::size_t per = (cells + 2 * pool_.size() - 1) / (2 * pool_.size());
      pool_.parallel_chunks(cells, std::cref(activate_cells),
                            std::max<std::size_t>((per + 63) / 64 * 64, kParallelCells / 4));
    } else {
      activate_cells(0, cells);
    }
  }
  up.end();
  const Section down(profiler, "down_proj", [&] { return traffic::linear(layer.down_proj, count); });
  if (into_hidden) matmul_then(layer.down_proj, mlp_gate_.data(), count, branch_.data(), pool_, decode_inputs_, add_to_hidden);
  else matmul(layer.down_proj, mlp_gate_.data(), count, branch_.data(), pool_, decode_inputs_);
}

void DecoderCpu::per_layer_input_step(const DecoderLayer& layer, int index, int count) {
  const int h = config_.hidden_size;
  const int p = config_.per_layer_input_size;
  const int layers = config_.num_hidden_layers;
  const Section section(profiler, "per_layer_input", [&] {
    return traffic::linear(layer.per_layer_input_gate, count) + traffic::linear(layer.per_layer_projection, count) +
           4.0 * p * count + 8.0 * h * count;
  });
  mlp_gate_.resize(static_cast<std::size_t>(count) * p);
  matmul(layer.per_layer_input_gate, hidden_.data(), count, mlp_gate_.data(), pool_);
  for (int t = 0; t < count; ++t) {
    const float* input = layer_inputs_.data() + (static_cast<std::size_t>(t) * layers + index) * p;
    float* gate = mlp_gate_.data() + static_cast<std::size_t>(t) * p;
    for (int k = 0; k < p; ++k) gate[k] = gelu_tanh(gate[k]) * input[k];
  }
  matmul(layer.per_layer_projection, mlp_gate_.data(), count, branch_.data(), pool_);
  for (int t = 0; t < count; ++t) {
    float* out = branch_.data() + static_cast<std::size_t>(t) * h;
    float* hidden = hidden_.data() + static_cast<std::size_t>(t) * h;
    rms(out, h, data_or_null(layer.post_per_layer_input_norm), config_.rms_norm_eps, config_.norm_offset, out);
    for (int i = 0; i < h; ++i) hidden[i] += out[i];
  }
}

void DecoderCpu::add_deepstack(int index, int position, int count) {
  if (index >= static_cast<int>(injection_.deepstack.size())) return;
  const int h = config_.hidden_size;
  const std::vector<float>& table = injection_.deepstack[index];
  const Section section(profiler, "residual", 12.0 * h * count);
  for (int t = 0; t < count; ++t) {
    const int r = plan_.injected_row(position + t);
    if (r < 0) continue;
    float* hidden = hidden_.data() + static_cast<std::size_t>(t) * h;
    const float* row = table.data() + static_cast<std::size_t>(r) * h;
    for (int i = 0; i < h; ++i) hidden[i] += row[i];
  }
}

}  // namespace nerrin::cpu_detail
