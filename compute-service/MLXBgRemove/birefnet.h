// The background-removal network (BiRefNet: a Swin transformer backbone and a
// decoder with deformable-convolution pyramids) on the array library. There
// are no layer objects: every layer reads its parameters by name from one
// prepared dictionary. This header never includes LibTorch; the units that
// compute include birefnet_tensors.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/array/array_weights.h"
#include "platform/error/domain_error.h"

namespace tolvane::birefnet {

// The error of the whole network; equal when case and payload are equal.
class GraphError : public DomainError {
 public:
  enum class Kind { missingTensor, unexpectedCheckpoint, invalidInput };
  static constexpr char kDomain[] = "BiRefNet.GraphError";
  static constexpr std::size_t kCheckpointTensors = 754;

  // A tensor key, or a batch-norm module name when its statistics are incomplete.
  static GraphError missingTensor(const std::string& key);
  static GraphError unexpectedCheckpoint(std::size_t count);
  static GraphError invalidInput();

  Kind kind() const { return kind_; }

 private:
  GraphError(Kind kind, const std::string& message);
  Kind kind_;
};

// The checkpoint after its one-time preparation: integers as int32, floating
// arrays as float32, convolution kernels as [out, kh, kw, in], every batch
// norm folded into "<m>.scale" and "<m>.shift". Never changed afterwards, so
// concurrent forward passes may share it.
//
// The backbone is held in float32 too: LibTorch has no fast 16-bit float
// arithmetic on the CPU (PLATFORM.md), so the half-precision backbone of the
// GPU form would only be slower here, not smaller in any way that matters.
class Weights {
 public:
  // Takes the arrays exactly as read from "model.safetensors". Throws
  // GraphError unexpectedCheckpoint (any count but 754, counted before
  // anything is dropped) or missingTensor (a batch norm without its mean,
  // weight or bias; the payload is the module's name).
  static Weights prepare(array::Weights checkpoint);

  Weights(Weights&&) noexcept;
  Weights& operator=(Weights&&) noexcept;
  ~Weights();

  struct Impl;
  // Arrays already in the prepared form (tests of single layers).
  explicit Weights(std::unique_ptr<Impl> impl);
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::birefnet
