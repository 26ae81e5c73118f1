#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/linear.h"
#include "engine/gpu/gpu_device.h"

namespace nerrin::gpu {

// One weight matrix on the device: its codes, scales and biases (or its dense
// elements) in one buffer, and the specialisation its kernels need.
struct GpuLinear {
  std::shared_ptr<Buffer> buffer;
  BufRef codes;
  BufRef scales;
  BufRef biases;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  // The kernel constants: bits (0 dense), group, BF16 scales, MXFP4, dense element kind.
  Specialization format;
};

// Uploads weight matrices in their stored format (affine codes of 2 to 8
// bits, MXFP4, dense F32/F16/BF16) and records their products. Matrices are
// known by the address of their data, so the checkpoint they view must
// outlive this object.
class GpuMatrices {
 public:
  // subgroups: sum with subgroup arithmetic (the device must offer it);
  // otherwise through shared memory.
  GpuMatrices(GpuDevice& device, bool subgroups) : device_(device), subgroups_(subgroups) {}
  explicit GpuMatrices(GpuDevice& device) : GpuMatrices(device, device.subgroup_arithmetic()) {}

  // A matrix already uploaded (a tied embedding and head) shares its buffer.
  GpuLinear upload(const Linear& linear);
  // Matrices of one shape and format (a layer's experts) in one buffer, one
  // after another; the result's rows are those of one matrix.
  GpuLinear upload_stacked(const std::vector<Linear>& matrices);
  // Records y[t] = W x[t] for n rows of x (cols wide) into rows of y (rows wide).
  void matmul(const GpuLinear& w, const Buffer& x, int n, const Buffer& y);

 private:
  GpuDevice& device_;
  bool subgroups_;
  std::map<std::pair<const void*, std::string>, std::shared_ptr<Buffer>> uploaded_;  // by data and format
};

}  // namespace nerrin::gpu
