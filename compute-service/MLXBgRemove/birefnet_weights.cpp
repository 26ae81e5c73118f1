/*
 * Turns a loaded checkpoint into the tensors the network reads, and supplies the basic layers that
 * read them. Weights::prepare has to run first: it checks the tensor count, converts the entries
 * and folds batch-norm statistics into a scale and a shift. The layers then build keys from a
 * prefix and fetch required parameters through require, which throws, or optional biases through
 * lookup, which gives null. Kernels are stored channels-last by prepare and permuted back in conv,
 * so a layout change in one needs the same change in the other.
 */
#include <ATen/ATen.h>

#include "compute-service/MLXBgRemove/birefnet_tensors.h"
#include "platform/array/array_module.h"

namespace tolvane::birefnet {
namespace {

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr std::string_view kRunningVar = ".running_var";

bool isInteger(array::ElementType type) {
  using T = array::ElementType;
  return type == T::int32 || type == T::int64 || type == T::uint32 || type == T::int8 || type == T::uint8;
}

}  // namespace

GraphError::GraphError(Kind kind, const std::string& message)
    : DomainError(kDomain, static_cast<int>(kind), message), kind_(kind) {}

GraphError GraphError::missingTensor(const std::string& key) {
  return GraphError(Kind::missingTensor, "BiRefNet checkpoint is missing " + key);
}

GraphError GraphError::unexpectedCheckpoint(std::size_t count) {
  return GraphError(Kind::unexpectedCheckpoint, "BiRefNet checkpoint has " + std::to_string(count) +
                                                    " tensors, expected " + std::to_string(kCheckpointTensors));
}

GraphError GraphError::invalidInput() { return GraphError(Kind::invalidInput, "BiRefNet input must be [1, 1024, 1024, 3]"); }

Weights::Weights(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Weights::Weights(Weights&&) noexcept = default;
Weights& Weights::operator=(Weights&&) noexcept = default;
Weights::~Weights() = default;

Weights Weights::prepare(array::Weights checkpoint) {
  auto& file = checkpoint.impl().arrays;
  // The count covers the whole file, including the num_batches_tracked entries that the loop below
  // drops.
  if (file.size() != GraphError::kCheckpointTensors) throw GraphError::unexpectedCheckpoint(file.size());
  auto prepared = std::make_unique<Impl>();
  auto& arrays = prepared->arrays;
  for (auto& [key, entry] : file) {
    if (endsWith(key, "num_batches_tracked")) continue;
    if (isInteger(entry.type)) {
      arrays[key] = entry.tensor.to(at::kInt).contiguous();
      continue;
    }
    // A copy, not a view: the file's mapping is read-only and goes away with
    // the checkpoint.
    at::Tensor t = entry.tensor.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
    // Every four-dimensional float tensor is taken for a convolution kernel: [out, in, kh, kw]
    // becomes [out, kh, kw, in], so [96, 3, 4, 4] ends as [96, 4, 4, 3].
    if (t.dim() == 4) t = t.permute({0, 2, 3, 1});
    arrays[key] = t.contiguous();
  }
  std::vector<std::string> modules;
  for (const auto& [key, tensor] : arrays)
    if (endsWith(key, kRunningVar)) modules.push_back(key.substr(0, key.size() - kRunningVar.size()));
  for (const std::string& m : modules) {
    const auto mean = arrays.find(m + ".running_mean");
    const auto gamma = arrays.find(m + ".weight");
    const auto beta = arrays.find(m + ".bias");
    // All three companions must exist before the fold; the error carries the module's name rather
    // than a single tensor's key.
    if (mean == arrays.end() || gamma == arrays.end() || beta == arrays.end()) throw GraphError::missingTensor(m);
    const at::Tensor var = arrays.at(m + std::string(kRunningVar));
    // Folds gamma · (x - mean) / sqrt(var + eps) + beta into x · scale + shift. With gamma 2, mean
    // 3, variance 4 and beta 0.5, scale is about 1 and shift about -2.5, so x = 5 gives 2.5 either
    // way. The epsilon keeps a zero variance finite.
    const at::Tensor scale = gamma->second * at::rsqrt(var + 0.00001);
    const at::Tensor shift = beta->second - mean->second * scale;
    arrays[m + ".scale"] = scale.contiguous();
    arrays[m + ".shift"] = shift.contiguous();
  }
  return Weights(std::move(prepared));
}

// The pointer refers into the map held by weights, so it must not outlive that object.
const at::Tensor* lookup(const Weights& weights, const std::string& key) {
  const auto& arrays = weights.impl().arrays;
  const auto found = arrays.find(key);
  return found == arrays.end() ? nullptr : &found->second;
}

const at::Tensor& require(const Weights& weights, const std::string& key) {
  const at::Tensor* t = lookup(weights, key);
  if (t == nullptr) throw GraphError::missingTensor(key);
  return *t;
}

at::Tensor conv(const at::Tensor& x, const at::Tensor& weight, const at::Tensor* bias, std::int64_t pad,
                std::int64_t stride) {
  // Channels-last tensors seen as NCHW are LibTorch's channels-last format.
  const at::Tensor out = at::conv2d(x.permute({0, 3, 1, 2}), weight.permute({0, 3, 1, 2}),
                                    bias != nullptr ? *bias : at::Tensor(), {stride, stride}, {pad, pad});
  return out.permute({0, 2, 3, 1}).contiguous();
}

at::Tensor convSame(const std::string& prefix, const at::Tensor& x, const Weights& weights) {
  const at::Tensor& w = require(weights, prefix + ".weight");
  // Half the kernel as padding keeps height and width for odd kernels: 3 pads 1 and 7 pads 3. An
  // even kernel would make the output one larger.
  return conv(x, w, lookup(weights, prefix + ".bias"), w.size(1) / 2);
}

at::Tensor linear(const std::string& prefix, const at::Tensor& x, const Weights& weights) {
  const at::Tensor& w = require(weights, prefix + ".weight");
  const at::Tensor* b = lookup(weights, prefix + ".bias");
  return at::linear(x, w, b != nullptr ? *b : at::Tensor());
}

at::Tensor layerNorm(const std::string& prefix, const at::Tensor& x, const Weights& weights) {
  const at::Tensor& w = require(weights, prefix + ".weight");
  const at::Tensor& b = require(weights, prefix + ".bias");
  // The normalised length is taken from the weight, so the last axis of x must have exactly that
  // size.
  return at::layer_norm(x, {w.size(0)}, w, b, 0.00001);
}

// Works only on modules that prepare has folded. Scale and shift hold one value per channel and
// broadcast over the last axis, which is why x must be channels-last.
at::Tensor batchNorm(const std::string& prefix, const at::Tensor& x, const Weights& weights) {
  const at::Tensor& scale = require(weights, prefix + ".scale");
  const at::Tensor& shift = require(weights, prefix + ".shift");
  return x * scale + shift;
}

}  // namespace tolvane::birefnet
