// The LibTorch side of the array library: a module is a table of named
// parameter slots that its layers own; loading fills every slot from a weights
// map, strictly. Include this only where tensors are computed with: every unit
// that does costs seconds of compile time.
#pragma once

#include <ATen/core/Tensor.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/array/array_weights.h"

namespace tolvane::array {

struct Weights::Impl {
  struct Entry {
    at::Tensor tensor;
    ElementType type = ElementType::float32;  // uint32 is held as int32 bits
  };
  std::map<std::string, Entry> arrays;
};

at::ScalarType scalarType(ElementType type);

// Parameters by dotted path ("encoder.layer.0.attention.self.query.weight").
// A layer registers a slot that already holds a tensor of the expected shape
// and type; loading replaces it.
class Module {
 public:
  void registerParameter(std::string path, at::Tensor* slot) { slots_.emplace_back(std::move(path), slot); }
  const std::vector<std::pair<std::string, at::Tensor*>>& parameters() const { return slots_; }

 private:
  std::vector<std::pair<std::string, at::Tensor*>> slots_;
};

// A dense layer: P.weight [out, in] and, with a bias, P.bias [out].
struct Linear {
  at::Tensor weight, bias;
  void init(Module& module, const std::string& path, std::int64_t out, std::int64_t in, bool withBias = true);
  at::Tensor operator()(const at::Tensor& x) const;
};

// Layer normalisation over the last axis with scale P.weight and shift P.bias.
struct LayerNorm {
  at::Tensor weight, bias;
  double eps = 1e-5;
  void init(Module& module, const std::string& path, std::int64_t size, double epsilon);
  at::Tensor operator()(const at::Tensor& x) const;
};

// Quantized layers (P.weight packed uint32, P.scales, P.biases; groups of 64
// inputs) are dequantised to `dtype`; floating-point arrays of another type
// are converted to `dtype`; then every slot of the module is filled. Throws
// ModuleUpdateError when a key names no parameter, a parameter has no key, a
// shape differs or a quantized layer is malformed; the module is unchanged
// then.
void loadModule(Module& module, Weights weights, at::ScalarType dtype);

inline constexpr std::int64_t kQuantizationGroupSize = 64;

// bits = (words' last dimension x 32) / (scales' last dimension x 64); only
// 2, 3, 4, 5, 6 and 8 bits that fill the words exactly are accepted.
int quantizedBits(std::int64_t wordsLastDimension, std::int64_t scalesLastDimension);

// Codes packed least-significant bit first, a row's codes as one bit stream
// over its words; value = scale x code + bias per group. Computed in float32.
at::Tensor dequantizeAffine(const at::Tensor& words, const at::Tensor& scales, const at::Tensor& biases, int bits);

}  // namespace tolvane::array
