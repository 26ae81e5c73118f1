#include "engine/gpu/gpu_matrix.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "engine/core/dtype.h"
#include "engine/core/error.h"
#include "engine/gpu/kernel_library.h"

namespace nerrin::gpu {
namespace {

// Workgroups along x in one dispatch row; more output rows spill into z.
constexpr std::uint32_t kRowSpan = 32768;
// Input rows one matrix workgroup reads at once (the kernels' own constant).
constexpr std::uint32_t kMatmulTokens = 8;
// Output features one workgroup of the subgroup kernel produces.
constexpr std::uint32_t kRowsPerGroup = 8;

std::int32_t dense_kind(const Linear& linear) {
  switch (linear.dense_dtype) {
    case DType::F32: return 0;
    case DType::F16: return 1;
    case DType::BF16: return 2;
    default: fail("nerrin: metal: " + linear.name + ": the GPU decoder reads F32, F16 or BF16 matrices");
  }
}

std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

GpuLinear GpuMatrices::upload(const Linear& linear) { return upload_stacked({linear}); }

GpuLinear GpuMatrices::upload_stacked(const std::vector<Linear>& matrices) {
  const Linear& linear = matrices.front();
  if (linear.rows <= 0 || linear.cols <= 0) fail("nerrin: metal: " + linear.name + ": an empty matrix");
  const auto count = static_cast<std::uint64_t>(matrices.size());
  if (static_cast<std::uint64_t>(linear.rows) * count > UINT32_MAX / 2 || linear.cols > UINT32_MAX / 64)
    fail("nerrin: metal: " + linear.name + " is larger than the GPU kernels index");
  for (const Linear& m : matrices)
    if (m.rows != linear.rows || m.cols != linear.cols || m.bits != linear.bits || m.mxfp4 != linear.mxfp4 ||
        m.group_size != linear.group_size || m.scale_dtype != linear.scale_dtype || m.dense_dtype != linear.dense_dtype)
      fail("nerrin: metal: " + linear.name + ": stacked matrices differ in shape or format");
  GpuLinear g;
  g.rows = static_cast<std::uint32_t>(linear.rows);
  g.cols = static_cast<std::uint32_t>(linear.cols);
  const auto rows = static_cast<std::uint64_t>(linear.rows);
  const auto cols = static_cast<std::uint64_t>(linear.cols);
  // Each part of one matrix: where its data sits in a matrix and how long it is.
  struct Part {
    std::function<const void*(const Linear&)> data;
    std::uint64_t bytes;
    BufRef* ref;
  };
  std::vector<Part> parts;
  if (linear.bits == 0) {
    g.format = {0, 32, 1, 0, dense_kind(linear)};
    parts.push_back({[](const Linear& m) { return m.dense; }, rows * cols * dtype_size(linear.dense_dtype), &g.codes});
  } else if (linear.mxfp4 != 0) {
    g.format = {4, 32, 0, 1, 0};
    parts.push_back({[](const Linear& m) { return m.codes; }, rows * (cols / 8) * 4, &g.codes});
    parts.push_back({[](const Linear& m) { return m.mx_scales; }, rows * (cols / 32), &g.scales});
  } else {
    const int b = linear.bits;
    if (b != 2 && b != 3 && b != 4 && b != 5 && b != 6 && b != 8)
      fail("nerrin: metal: " + linear.name + ": the GPU kernels read 2, 3, 4, 5, 6 or 8-bit codes");
    const std::uint64_t groups = cols / static_cast<std::uint64_t>(linear.group_size);
    g.format = {b, linear.group_size, linear.scale_dtype == DType::BF16 ? 1 : 0, 0, 0};
    parts.push_back({[](const Linear& m) { return m.codes; }, rows * (cols * b / 32) * 4, &g.codes});
    parts.push_back({[](const Linear& m) { return m.scales; }, rows * groups * 2, &g.scales});
    parts.push_back({[](const Linear& m) { return m.biases; }, rows * groups * 2, &g.biases});
  }
  // The matrices of a stack follow one another in each part, so row r of
  // matrix e is row e * rows + r. One spare word after each part: the kernel
  // reads the word after a code only when the code straddles into it, but
  // stays in bounds regardless.
  std::uint64_t total = 0;
  std::vector<std::uint64_t> offsets;
  for (const Part& p : parts) {
    if (p.bytes * count + 4 > device_.max_buffer_range())
      throw DeviceLimitError("nerrin: metal: " + linear.name + " is larger than the device binds in one buffer");
    offsets.push_back(total);
    total = align_up(total + p.bytes * count + 4, 256);
  }
  std::shared_ptr<Buffer>& shared =
      uploaded_[{parts.front().data(linear), GpuDevice::kernel_key(std::to_string(count), g.format)}];
  if (!shared) {
    auto buffer = std::make_shared<Buffer>(device_.private_buffer(total));
    for (std::size_t i = 0; i < parts.size(); ++i)
      for (std::uint64_t e = 0; e < count; ++e)
        device_.upload(*buffer, offsets[i] + e * parts[i].bytes, parts[i].data(matrices[e]), parts[i].bytes);
    shared = std::move(buffer);
  }
  g.buffer = shared;
  for (std::size_t i = 0; i < parts.size(); ++i)
    *parts[i].ref = {g.buffer.get(), offsets[i], align_up(parts[i].bytes * count + 4, 4)};
  return g;
}

void GpuMatrices::matmul(const GpuLinear& w, const Buffer& x, int n, const Buffer& y) {
  const std::uint32_t token_groups = (static_cast<std::uint32_t>(n) + kMatmulTokens - 1) / kMatmulTokens;
  if (subgroups_) {
    const std::uint32_t groups = (w.rows + kRowsPerGroup - 1) / kRowsPerGroup;
    const MatmulSubgroupPush push{w.rows, w.cols, static_cast<std::uint32_t>(n), kRowsPerGroup, kRowSpan};
    device_.dispatch(device_.kernel(kMatmulSubgroupKernel, w.format), {w.codes, w.scales, w.biases, {&x}, {&y}}, push,
                     std::min(groups, kRowSpan), token_groups, (groups + kRowSpan - 1) / kRowSpan);
    return;
  }
  const MatmulPush push{w.rows, w.cols, static_cast<std::uint32_t>(n), kRowSpan};
  device_.dispatch(device_.kernel(kMatmulKernel, w.format), {w.codes, w.scales, w.biases, {&x}, {&y}}, push,
                   std::min(w.rows, kRowSpan), token_groups, (w.rows + kRowSpan - 1) / kRowSpan);
}

}  // namespace nerrin::gpu
