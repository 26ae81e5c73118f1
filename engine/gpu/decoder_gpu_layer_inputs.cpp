// The parts of a layer beyond attention and one feed-forward block: inputs
// of every layer formed once from the token and the embedded rows, experts
// beside a dense MLP, and the scalar a layer's output is multiplied by.

#include <algorithm>

#include "engine/core/error.h"
#include "engine/gpu/decoder_gpu.h"
#include "engine/gpu/kernel_library.h"

namespace nerrin::gpu {

void DecoderGpu::scale(const Buffer& a, float factor, std::uint32_t count) {
  const ScalePush push{count, factor};
  elementwise(device_->kernel(kScaleKernel), a, nullptr, push, count);
}

// Image rows take the padding token's per-layer embedding. The embedding
// kernel reads rows by these ids, so they are checked here, before a pass
// records anything.
void DecoderGpu::set_layer_tokens(const int* tokens, int n) {
  auto* ids = layer_tokens_.as<std::int32_t>();
  for (int r = 0; r < n; ++r) {
    const int token = plan_.injected_row(position_ + r) >= 0 ? config_.pad_token_id : tokens[r];
    if (token < 0 || token >= weights_->embed_tokens_per_layer.rows) fail("nerrin: token id has no per-layer embedding");
    ids[r] = token;
  }
}

// Each row's inputs for every layer: the embedded rows projected, scaled
// and normed per layer, plus the token's own per-layer embedding, scaled.
void DecoderGpu::per_layer_inputs(int n) {
  const int p = config_.per_layer_input_size;
  const auto width = static_cast<std::uint32_t>(config_.num_hidden_layers * p);
  const auto cells = static_cast<std::uint32_t>(n) * width;
  matmul(layer_projection_, hidden_, n, layer_inputs_);
  scale(layer_inputs_, config_.per_layer_projection_scale, cells);
  rms_rows(layer_inputs_, layer_projection_norm_, layer_inputs_, n * config_.num_hidden_layers, p, config_.rms_norm_eps);
  const EmbedPush embed{width, static_cast<std::uint32_t>(n), config_.per_layer_embed_scale};
  device_->dispatch(device_->kernel(kEmbedKernel, layer_embed_.format),
                    {layer_embed_.codes, layer_embed_.scales, layer_embed_.biases, {&layer_tokens_}, {&layer_embedding_}},
                    embed, (width + kKernelThreads - 1) / kKernelThreads, static_cast<std::uint32_t>(n));
  add(layer_inputs_, layer_embedding_, cells, cells);
  scale(layer_inputs_, config_.per_layer_input_scale, cells);
}

// After the layer's residual: its inputs gated by the stream, projected
// back, normed and added.
void DecoderGpu::per_layer_input_step(int index, int n) {
  const Layer& l = layers_[index];
  const int h = config_.hidden_size;
  const auto p = static_cast<std::uint32_t>(config_.per_layer_input_size);
  const auto rows = static_cast<std::uint32_t>(n);
  matmul(l.per_layer_gate, hidden_, n, gate_);
  copy_rows(layer_inputs_, p * static_cast<std::uint32_t>(config_.num_hidden_layers), p * static_cast<std::uint32_t>(index),
            up_, p, 0, 0, p, rows);
  glu(gate_, up_, rows * p, Activation::gelu_tanh);
  matmul(l.per_layer_projection, gate_, n, branch_);
  rms_rows(branch_, l.per_layer_norm, branch_, n, h, config_.rms_norm_eps);
  add(hidden_, branch_, rows * static_cast<std::uint32_t>(h), rows * static_cast<std::uint32_t>(h));
}

// Experts beside a dense MLP whose output is in branch_: the dense output
// enters only through its normed form; the experts get their own router
// and input norms of the residual stream, and their output is normed too.
void DecoderGpu::dense_plus_experts(const Layer& l, int n) {
  const int h = config_.hidden_size;
  const float eps = config_.rms_norm_eps;
  const auto cells = static_cast<std::uint32_t>(n * h);
  rms_rows(branch_, l.dense_norm, dense_rows_, n, h, eps);
  rms_rows(hidden_, l.router_scale, router_rows_, n, h, eps);
  rms_rows(hidden_, l.experts_in_norm, normed_, n, h, eps);
  run_experts(l, router_rows_, n);
  rms_rows(branch_, l.experts_out_norm, branch_, n, h, eps);
  add(branch_, dense_rows_, cells, cells);
}

}  // namespace nerrin::gpu
