/*
 * Turns a channels-last checkpoint into a table of LibTorch convolution layers keyed by name and
 * evaluates the network from that table. The constructor counts the trunk blocks, refuses a
 * checkpoint without one and transposes the usable weights once. The forward pass then builds
 * layer names as it walks the graph, so a missing layer is noticed only when the walk reaches it.
 * The table is not changed after construction, and the result is copied out of LibTorch's memory.
 */
#include "compute-service/Upscale/rrdb_net.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/array/array_module.h"
#include "platform/error/domain_error.h"

namespace tolvane::upscale {

struct RRDBNet::Layers {
  struct Conv {
    at::Tensor weight;  // (out, in, 3, 3), as LibTorch convolves
    at::Tensor bias;
  };
  std::map<std::string, Conv> convs;
  int blocks = 0;

  // Also reports layers that were present but passed over by the constructor for lacking a bias or
  // having an unexpected rank.
  const Conv& conv(const std::string& name) const {
    const auto found = convs.find(name);
    if (found == convs.end())
      throw DomainError(kGraphErrorDomain, static_cast<int>(GraphErrorCase::missingTensor),
                        "Upscale checkpoint is missing " + name + ".weight/.bias");
    return found->second;
  }
};

namespace {

using Layers = RRDBNet::Layers;

at::Tensor lrelu(const at::Tensor& v) { return at::leaky_relu(v, 0.2); }

// Padding 1 around a 3x3 kernel at stride 1 keeps height and width, which the concatenations and
// residual sums rely on.
at::Tensor conv(const Layers& layers, const at::Tensor& x, const std::string& name) {
  const Layers::Conv& c = layers.conv(name);
  return at::conv2d(x, c.weight, c.bias, {1, 1}, {1, 1});
}

// Joins along dimension 1, the channels. conv5 must return as many channels as x has, or the
// residual sum fails.
at::Tensor rdb(const Layers& layers, const at::Tensor& x, const std::string& p) {
  const at::Tensor x1 = lrelu(conv(layers, x, p + ".conv1"));
  const at::Tensor x2 = lrelu(conv(layers, at::cat({x, x1}, 1), p + ".conv2"));
  const at::Tensor x3 = lrelu(conv(layers, at::cat({x, x1, x2}, 1), p + ".conv3"));
  const at::Tensor x4 = lrelu(conv(layers, at::cat({x, x1, x2, x3}, 1), p + ".conv4"));
  const at::Tensor x5 = conv(layers, at::cat({x, x1, x2, x3, x4}, 1), p + ".conv5");
  return x5 * 0.2 + x;
}

// Dimensions 2 and 3 are height and width in the (batch, channels, height, width) order used
// inside the network.
at::Tensor enlarge(const at::Tensor& y) { return at::upsample_nearest2d(y, {y.size(2) * 2, y.size(3) * 2}); }

}  // namespace

int blockCount(const array::Weights& weights) {
  int count = 0;
  for (const std::string& key : weights.keys()) {
    if (key.rfind("body.", 0) != 0) continue;
    const std::size_t end = key.find('.', 5);
    // Skips an empty index and one of more than 6 digits, which keeps std::stoi within int. For
    // "body.12.rdb1" the second dot is at 7, the index is "12" and the count becomes 13.
    if (end == std::string::npos || end == 5 || end - 5 > 6) continue;
    const std::string index = key.substr(5, end - 5);
    if (!std::all_of(index.begin(), index.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    // Takes the largest index, not the number of blocks found, so a gap still counts and surfaces
    // later as a missing tensor.
    count = std::max(count, std::stoi(index) + 1);
  }
  return count;
}

RRDBNet::RRDBNet(const array::Weights& weights) : layers_(std::make_unique<Layers>()) {
  layers_->blocks = blockCount(weights);
  if (layers_->blocks < 1)
    throw DomainError(kGraphErrorDomain, static_cast<int>(GraphErrorCase::missingBlocks),
                      "Upscale checkpoint has no RRDB blocks");
  const auto& arrays = weights.impl().arrays;
  for (const auto& [key, entry] : arrays) {
    constexpr std::string_view kSuffix = ".weight";
    if (key.size() <= kSuffix.size() || key.compare(key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    const std::string name = key.substr(0, key.size() - kSuffix.size());
    const auto bias = arrays.find(name + ".bias");
    // Tensors that do not form a convolution are passed over without an error, so a checkpoint may
    // hold others beside the layers.
    if (bias == arrays.end() || entry.tensor.dim() != 4 || bias->second.tensor.dim() != 1) continue;
    Layers::Conv c;
    // From (out, height, width, in) to (out, in, height, width).
    c.weight = entry.tensor.to(at::kFloat).permute({0, 3, 1, 2}).contiguous();
    c.bias = bias->second.tensor.to(at::kFloat).contiguous();
    layers_->convs.emplace(name, std::move(c));
  }
}

// Defaulted here, where Layers is complete, as unique_ptr needs for deletion. A moved-from network
// holds no layers and must not be used.
RRDBNet::~RRDBNet() = default;
RRDBNet::RRDBNet(RRDBNet&&) noexcept = default;

int RRDBNet::blocks() const { return layers_->blocks; }

std::vector<float> RRDBNet::forward(std::span<const float> rgb, std::int64_t height, std::int64_t width) const {
  c10::InferenceMode inference;
  const Layers& l = *layers_;
  // Wraps the caller's memory without copying, so rgb must hold height * width * 3 values. The
  // const_cast serves from_blob's signature; the input is only read.
  const at::Tensor x = at::from_blob(const_cast<float*>(rgb.data()), {1, height, width, 3}, at::kFloat)
                           .permute({0, 3, 1, 2})
                           .contiguous();
  const at::Tensor f = conv(l, x, "conv_first");
  at::Tensor h = f;
  for (int i = 0; i < l.blocks; ++i) {
    const std::string block = "body." + std::to_string(i);
    at::Tensor t = rdb(l, h, block + ".rdb1");
    t = rdb(l, t, block + ".rdb2");
    t = rdb(l, t, block + ".rdb3");
    h = t * 0.2 + h;
  }
  at::Tensor y = f + conv(l, h, "conv_body");
  y = lrelu(conv(l, enlarge(y), "conv_up1"));
  y = lrelu(conv(l, enlarge(y), "conv_up2"));
  y = conv(l, lrelu(conv(l, y, "conv_hr")), "conv_last");
  // Back to channels-last and dense, since the next line reads the values straight through a
  // pointer.
  const at::Tensor out = y.permute({0, 2, 3, 1}).contiguous();
  return std::vector<float>(out.data_ptr<float>(), out.data_ptr<float>() + out.numel());
}

}  // namespace tolvane::upscale
