/*
 * Rebuilds the engine's decoder as a differentiable ATen forward pass in which the low-rank
 * adapters are the only tensors that ask for gradients. load() reads the checkpoint through the
 * engine and dequantizes its matrices to float, or keeps a reason when the configuration needs
 * something the pass lacks; applyLoRA() and forward() then throw. applyLoRA() fills one adapter
 * list, which the forward pass, trainableParameters() and saveAdapter() share. Apply adapters
 * before collecting the parameters for an optimizer, since a list taken earlier does not hold
 * later ones.
 */
#include "compute-service/FineTune/lora_decoder.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "engine/core/linear.h"
#include "engine/model/decoder_config.h"
#include "engine/model/decoder_weights.h"
#include "platform/array/array_module.h"

namespace tolvane::finetune {
namespace {

// The engine's matrix, dequantized row by row with the engine's own routine,
// so quantized and dense checkpoints give exactly the values the engine uses.
at::Tensor dequantized(const nerrin::Linear& linear) {
  at::Tensor out = at::empty({linear.rows, linear.cols}, at::kFloat);
  float* data = out.data_ptr<float>();
  const std::int64_t cols = linear.cols;
  // Each task writes only its own rows of `out`, so the threads need no lock.
  at::parallel_for(0, linear.rows, 64, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t row = begin; row < end; ++row) nerrin::dequantize_row(linear, row, data + row * cols);
  });
  return out;
}

// An empty vector gives an undefined tensor, which rms() and the bias test in forward() read as
// absent. from_blob only borrows the vector's memory, so the clone is what lets the tensor outlive
// it.
at::Tensor vectorOf(const std::vector<float>& values) {
  if (values.empty()) return {};
  return at::from_blob(const_cast<float*>(values.data()), {static_cast<std::int64_t>(values.size())}, at::kFloat)
      .clone();
}

// What the trainable forward pass leaves out; each is a feature of the
// engine's other families that this decoder does not reproduce.
std::string unsupportedReasonOf(const nerrin::DecoderConfig& c) {
  const auto any = [](const std::vector<bool>& flags) {
    for (bool f : flags)
      if (f) return true;
    return false;
  };
  // The first match is the reason reported, and an empty string means the model can be trained.
  // Sliding windows, query and key norms and q/k/v biases are not refused, because forward()
  // handles them.
  if (c.num_experts > 0 || any(c.expert_layers)) return "mixture-of-experts layers";
  if (any(c.linear_layers)) return "linear-attention layers";
  if (c.kv_lora_rank > 0) return "latent attention";
  if (c.activation != nerrin::Activation::silu) return "an activation other than SiLU";
  if (c.sandwich_norms || c.norm_offset != 0.0f || c.embed_norm || c.final_norm_plain || !c.qk_norm_weights ||
      c.v_norm)
    return "norms other than plain RMS norms";
  if (c.embed_scale != 1.0f || c.output_multiplier != 1.0f || c.final_logit_softcapping != 0.0f ||
      c.attn_logit_softcapping != 0.0f)
    return "scaled embeddings or logits";
  if (c.local_rope || !c.mrope_axes.empty() || c.rope_even_odd || c.rotary_dim != 0 ||
      c.partial_rotary_factor != 1.0f)
    return "a rotary layout other than the plain half split";
  if (c.attn_output_gate || c.attn_gate_proj || c.attention_sinks || c.o_proj_bias)
    return "gated attention, sinks or output biases";
  if (c.per_layer_input_size > 0 || c.layer_scalar || !c.layer_head_dim.empty() || !c.layer_kv_heads.empty() ||
      !c.layer_intermediate_size.empty() || !c.kv_source_layer.empty() || any(c.k_eq_v_layers) || c.deepstack)
    return "per-layer geometry";
  if (!c.weight_prefix.empty()) return "a vision-language checkpoint";
  return {};
}

// Row RMS norm as the engine computes it: x / sqrt(mean(x²) + eps) · w.
at::Tensor rms(const at::Tensor& x, const at::Tensor& weight, double eps) {
  // The mean runs over the last dimension, so a tensor split into heads is normalized head by
  // head. For (3, 4) the mean square is 12.5 and the result about (0.849, 1.131). A positive eps
  // keeps an all-zero row at zero instead of dividing by zero.
  const at::Tensor scaled = x * at::rsqrt(x.pow(2).mean(-1, true) + eps);
  return weight.defined() ? scaled * weight : scaled;
}

}  // namespace

struct LoRADecoder::Impl {
  struct Layer {
    at::Tensor inputNorm, postNorm, qNorm, kNorm, qBias, kBias, vBias;
    std::map<std::string, at::Tensor> matrices;  // "self_attn.q_proj" -> [out, in]
    std::map<std::string, std::string> names;    // "self_attn.q_proj" -> checkpoint path
    // An index and not a pointer, because `adapters` moves its elements when it grows.
    std::map<std::string, std::size_t> adapted;  // "self_attn.q_proj" -> index into adapters
  };

  // Kept for the decoder's whole life: config() and forward() read the configuration from it.
  std::shared_ptr<nerrin::DecoderWeights> weights;
  std::string unsupported;
  at::Tensor embed, lmHead, finalNorm;
  std::vector<Layer> layers;
  std::vector<LoRAProjection> adapters;
  std::vector<double> frequencies;

  // Matrices are stored [out, in] and x holds row vectors, hence the transpose. The adapter adds x
  // · a · b · scale, with a [in, rank] and b [rank, out]; multiplying by a first keeps the middle
  // result only rank wide and never builds an in × out matrix. Biases are left to the caller.
  at::Tensor project(const Layer& layer, const std::string& which, const at::Tensor& x) const {
    at::Tensor y = at::matmul(x, layer.matrices.at(which).t());
    const auto adapted = layer.adapted.find(which);
    if (adapted != layer.adapted.end()) {
      const LoRAProjection& lora = adapters[adapted->second];
      y = y + at::matmul(at::matmul(x, lora.a), lora.b) * lora.scale;
    }
    return y;
  }

  // Rotates [batch, length, heads, dim] in the half split: pair (j, j + dim/2)
  // turned by position · frequency j, the angle taken in double as the engine does.
  at::Tensor rotate(const at::Tensor& x) const {
    // Positions count from 0 in every row of the batch, so a row's first token belongs in column
    // 0. The last dimension must be even, as it is cut into two halves.
    const std::int64_t length = x.size(1);
    const std::int64_t half = x.size(3) / 2;
    at::Tensor angles = at::empty({length, half}, at::kDouble);
    double* a = angles.data_ptr<double>();
    // A pair without a frequency gets angle 0 and passes through unturned, as does every pair at
    // position 0.
    for (std::int64_t p = 0; p < length; ++p)
      for (std::int64_t j = 0; j < half; ++j)
        a[p * half + j] = j < static_cast<std::int64_t>(frequencies.size()) ? frequencies[j] * static_cast<double>(p) : 0.0;
    // Shaped to broadcast over batch and heads, which is why rotate() must run before the heads
    // are moved in front of the length.
    const at::Tensor c = angles.cos().to(at::kFloat).view({1, length, 1, half});
    const at::Tensor s = angles.sin().to(at::kFloat).view({1, length, 1, half});
    const at::Tensor x0 = x.narrow(3, 0, half);
    const at::Tensor x1 = x.narrow(3, half, half);
    // A pair (1, 0) turned by angle t becomes (cos t, sin t); a quarter turn gives (0, 1).
    return at::cat({x0 * c - x1 * s, x1 * c + x0 * s}, 3);
  }

  // Takes token ids as [batch, length] and returns logits for every position as [batch, length,
  // vocabulary]. There is no cache: each call computes the whole sequence.
  at::Tensor forward(const at::Tensor& tokens) const {
    const nerrin::DecoderConfig& c = weights->config;
    const std::int64_t batch = tokens.size(0);
    const std::int64_t length = tokens.size(1);
    const std::int64_t heads = c.num_attention_heads;
    const std::int64_t kvHeads = c.num_key_value_heads;
    const std::int64_t dim = c.head_dim;
    const double eps = c.rms_norm_eps;

    // Causal, and within the window on sliding layers.
    const at::Tensor positions = at::arange(length, at::kLong);
    // Row i, column j holds i - j, the distance back from query to key; a negative one is a future
    // token. With length 4 and window 2, row 3 holds 3, 2, 1, 0 and keeps only columns 2 and 3.
    const at::Tensor offsets = positions.view({length, 1}) - positions.view({1, length});
    const at::Tensor causal = offsets.lt(0);
    const at::Tensor windowed = c.sliding_window > 0 ? (causal | offsets.ge(c.sliding_window)) : causal;

    at::Tensor x = embed.index_select(0, tokens.reshape({-1})).view({batch, length, c.hidden_size});
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const Layer& layer = layers[i];
      const at::Tensor h = rms(x, layer.inputNorm, eps);
      at::Tensor q = project(layer, "self_attn.q_proj", h);
      at::Tensor k = project(layer, "self_attn.k_proj", h);
      at::Tensor v = project(layer, "self_attn.v_proj", h);
      // The query bias decides for all three, so a layer that has it must have key and value
      // biases as well.
      if (layer.qBias.defined()) {
        q = q + layer.qBias;
        k = k + layer.kBias;
        v = v + layer.vBias;
      }
      q = q.view({batch, length, heads, dim});
      k = k.view({batch, length, kvHeads, dim});
      v = v.view({batch, length, kvHeads, dim});
      // Done after the split into heads, since the norm weights are one head long, and before the
      // rotation.
      if (c.qk_norm) {
        q = rms(q, layer.qNorm, eps);
        k = rms(k, layer.kNorm, eps);
      }
      q = rotate(q).transpose(1, 2);
      // Shares each key head among neighbouring query heads: with 8 heads and 4 key heads, queries
      // 0 and 1 both use key head 0. The head count must be a multiple of kvHeads.
      k = rotate(k).transpose(1, 2).repeat_interleave(heads / kvHeads, 1);
      v = v.transpose(1, 2).repeat_interleave(heads / kvHeads, 1);
      at::Tensor scores = at::matmul(q, k.transpose(-1, -2)) * static_cast<double>(c.attention_scale);
      // Minus infinity becomes a weight of exactly 0 after softmax. A token's own column has
      // offset 0 and is never masked, so no row is entirely infinite, which would turn into NaN.
      scores = scores.masked_fill(c.is_sliding(static_cast<int>(i)) ? windowed : causal,
                                  -std::numeric_limits<float>::infinity());
      // The transpose leaves the data out of order in memory, so this needs reshape, which may
      // copy, where view would fail. The width heads · dim may differ from the hidden size; o_proj
      // maps it back.
      const at::Tensor attended =
          at::matmul(at::softmax(scores, -1), v).transpose(1, 2).reshape({batch, length, heads * dim});
      x = x + project(layer, "self_attn.o_proj", attended);
      // Reads x after attention has been added to it, so the two residual steps cannot be swapped
      // or merged.
      const at::Tensor m = rms(x, layer.postNorm, eps);
      x = x + project(layer, "mlp.down_proj",
                      at::silu(project(layer, "mlp.gate_proj", m)) * project(layer, "mlp.up_proj", m));
    }
    return at::matmul(rms(x, finalNorm, eps), lmHead.t());
  }
};

LoRADecoder::LoRADecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoRADecoder::~LoRADecoder() = default;

std::unique_ptr<LoRADecoder> LoRADecoder::load(const std::filesystem::path& directory) {
  auto impl = std::make_unique<Impl>();
  impl->weights = nerrin::DecoderWeights::load(directory.string(), "");
  const nerrin::DecoderWeights& w = *impl->weights;
  impl->unsupported = unsupportedReasonOf(w.config);
  // An unsupported model is still returned, with no layers or matrices, so the caller can ask for
  // the reason and the configuration.
  if (!impl->unsupported.empty()) return std::unique_ptr<LoRADecoder>(new LoRADecoder(std::move(impl)));

  impl->frequencies = w.config.rope_inv_freq(false);
  impl->embed = dequantized(w.embed_tokens);
  // With tied embeddings both names share one tensor, which saves a second vocabulary-sized copy.
  impl->lmHead = w.tied_embeddings ? impl->embed : dequantized(w.lm_head);
  impl->finalNorm = vectorOf(w.norm);
  for (const nerrin::DecoderLayer& l : w.layers) {
    Impl::Layer layer;
    layer.inputNorm = vectorOf(l.input_norm);
    layer.postNorm = vectorOf(l.pre_mlp_norm);
    layer.qNorm = vectorOf(l.q_norm);
    layer.kNorm = vectorOf(l.k_norm);
    layer.qBias = vectorOf(l.q_bias);
    layer.kBias = vectorOf(l.k_bias);
    layer.vBias = vectorOf(l.v_bias);
    // These short keys are the projection names applyLoRA() accepts; the checkpoint's own path is
    // kept beside each for naming saved adapters.
    const std::pair<const char*, const nerrin::Linear*> matrices[] = {
        {"self_attn.q_proj", &l.q_proj},  {"self_attn.k_proj", &l.k_proj}, {"self_attn.v_proj", &l.v_proj},
        {"self_attn.o_proj", &l.o_proj},  {"mlp.gate_proj", &l.gate_proj}, {"mlp.up_proj", &l.up_proj},
        {"mlp.down_proj", &l.down_proj}};
    for (const auto& [key, linear] : matrices) {
      layer.matrices[key] = dequantized(*linear);
      layer.names[key] = linear->name;
    }
    impl->layers.push_back(std::move(layer));
  }
  return std::unique_ptr<LoRADecoder>(new LoRADecoder(std::move(impl)));
}

const std::string& LoRADecoder::unsupportedReason() const { return impl_->unsupported; }
const nerrin::DecoderConfig& LoRADecoder::config() const { return impl_->weights->config; }
int LoRADecoder::layerCount() const { return static_cast<int>(impl_->layers.size()); }
// The list can be changed through this reference, but layers find their adapters by index, so its
// order and length must stay as they are.
std::vector<LoRAProjection>& LoRADecoder::adapters() { return impl_->adapters; }

void LoRADecoder::applyLoRA(int layers, int rank, double scale, const std::vector<std::string>& projections,
                            std::uint64_t seed) {
  if (!impl_->unsupported.empty()) throw std::logic_error("this model takes no adapters: " + impl_->unsupported);
  if (rank < 1 || layers < 1) throw std::invalid_argument("adapter rank and layer count must be positive");
  at::Generator generator = at::detail::createCPUGenerator(seed);
  const int total = layerCount();
  // Adapters go on the last layers: with 4 layers and a request for 2, indexes 2 and 3. A request
  // beyond the total covers them all.
  for (int i = std::max(0, total - layers); i < total; ++i) {
    Impl::Layer& layer = impl_->layers[static_cast<std::size_t>(i)];
    for (const std::string& which : projections) {
      const auto matrix = layer.matrices.find(which);
      if (matrix == layer.matrices.end()) throw std::invalid_argument("no projection " + which);
      // A projection that already has an adapter keeps its values, rank and scale, so a repeated
      // name or call does not reset it.
      if (layer.adapted.count(which) != 0) continue;
      const std::int64_t out = matrix->second.size(0);
      const std::int64_t in = matrix->second.size(1);
      // For 64 inputs the bound is 1 / 8, so the values of a start between -0.125 and 0.125.
      const double bound = 1.0 / std::sqrt(static_cast<double>(in));
      LoRAProjection lora;
      lora.name = layer.names.at(which);
      // One generator serves all adapters in turn, so the values depend on the seed and on the
      // order of layers and projections. Filling comes before requires_grad_, because autograd
      // refuses in-place changes to a leaf that already requires gradients.
      lora.a = at::empty({in, rank}, at::kFloat).uniform_(-bound, bound, generator).requires_grad_(true);
      // A zero b makes the adapter's product zero, so the model's output is unchanged until the
      // first training step.
      lora.b = at::zeros({rank, out}, at::kFloat).requires_grad_(true);
      lora.scale = scale;
      // Taken before the push_back below, when the size is still the index the new adapter will
      // get.
      layer.adapted[which] = impl_->adapters.size();
      impl_->adapters.push_back(std::move(lora));
    }
  }
}

// Lists a then b for each adapter, in the order they were added. The tensors share storage with
// the decoder's own, so an optimizer that updates them in place changes what forward() computes.
std::vector<at::Tensor> LoRADecoder::trainableParameters() {
  std::vector<at::Tensor> out;
  for (const LoRAProjection& lora : impl_->adapters) {
    out.push_back(lora.a);
    out.push_back(lora.b);
  }
  return out;
}

at::Tensor LoRADecoder::forward(const at::Tensor& tokens) const {
  if (!impl_->unsupported.empty()) throw std::logic_error("this model cannot be trained: " + impl_->unsupported);
  return impl_->forward(tokens);
}

// Each adapter is stored as two arrays, its checkpoint path followed by ".lora_a" and ".lora_b".
// The scale is not written, so whoever loads the file must get it elsewhere.
void LoRADecoder::saveAdapter(const std::filesystem::path& file) const {
  array::Weights out;
  for (const LoRAProjection& lora : impl_->adapters) {
    for (const auto& [suffix, tensor] : {std::pair{".lora_a", lora.a}, std::pair{".lora_b", lora.b}}) {
      // Detached to leave the gradient graph behind, and made contiguous because the span below
      // reads numel() values in one run from data_ptr.
      const at::Tensor values = tensor.detach().contiguous();
      out.set(lora.name + suffix, values.sizes().vec(),
              std::span<const float>(values.data_ptr<float>(), static_cast<std::size_t>(values.numel())));
    }
  }
  array::saveArrays(file, out);
}

}  // namespace tolvane::finetune
