/*
 * Records the compute dispatches that image towers are built from. Each operation packs its sizes
 * into a push constant struct, binds its buffers and chooses workgroup counts. Steps that treat
 * values independently share per_value, while the others spread rows, heads or pooled cells over
 * the x and y axes. Counts are narrowed to 32 bits and buffer sizes are not compared with them, so
 * callers must pass matching shapes. Only floats() allocates memory.
 */
#include "engine/gpu/tower_kernels.h"

#include <algorithm>

#include "engine/gpu/kernel_library.h"

namespace nerrin::gpu::tower {
namespace {

constexpr std::uint32_t kSpan = 32768;  // workgroups along x before spilling into y

// Division rounded up: 100 items in groups of 64 need (100 + 63) / 64 = 2 groups, and 0 items need
// none.
std::uint32_t groups_of(std::uint64_t items, std::uint32_t size) {
  return static_cast<std::uint32_t>((items + size - 1) / size);
}

// Turns a buffer without a handle into a null binding, so an optional input can be left out while
// the kernel keeps the same list of bindings.
const Buffer* bound(const Buffer& b) { return b.handle() != VK_NULL_HANDLE ? &b : nullptr; }

// One invocation per value, spilling into y past kSpan workgroups.
template <typename Push>
void per_value(GpuDevice& device, KernelId<Push> kernel, std::initializer_list<BufRef> buffers,
               const std::type_identity_t<Push>& push, std::uint64_t count) {
  // Rounding up twice can cover more than count values: 40000 groups become 32768 along x and 2
  // along y, which is 65536 groups. The exact count therefore travels in the push constants.
  const std::uint32_t groups = groups_of(count, kKernelThreads);
  device.dispatch(device.kernel(kernel), buffers, push, std::min(groups, kSpan), groups_of(groups, kSpan));
}

}  // namespace

// Works in place on a. The dispatch is sized by count alone, so b needs only period values: 3200
// values with a period of 32 add the same 32 values to 100 rows.
void add(GpuDevice& device, const Buffer& a, const Buffer& b, std::uint64_t count, std::uint64_t period) {
  const AddPush push{static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(period)};
  per_value(device, kAddKernel, {{&a}, {&b}}, push, count);
}

// The enumerator's number goes to the kernel unchanged, so the values of Gelu must not be
// renumbered on their own.
void gelu(GpuDevice& device, const Buffer& x, std::uint64_t count, Gelu form) {
  const GeluPush push{static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(form)};
  per_value(device, kGeluKernel, {{&x}}, push, count);
}

namespace {

// kind 0: gelu_tanh(gate) * up; 1: silu(gate) * up.
void glu(GpuDevice& device, const Buffer& gate, const Buffer& up, std::uint64_t count, std::uint32_t kind) {
  // Both gated forms share one kernel, and kind picks the activation. The product replaces gate,
  // so the caller's gate values are gone afterwards.
  const GluPush push{static_cast<std::uint32_t>(count), kind, 0.0f};
  per_value(device, kGluKernel, {{&gate}, {&up}}, push, count);
}

}  // namespace

void gelu_glu(GpuDevice& device, const Buffer& gate, const Buffer& up, std::uint64_t count) {
  glu(device, gate, up, count, 0);
}

void silu_glu(GpuDevice& device, const Buffer& gate, const Buffer& up, std::uint64_t count) {
  glu(device, gate, up, count, 1);
}

// One workgroup per row along x with no spill into y, so rows must stay within the device's limit
// for that axis. SiglipGpu refuses larger grids for this reason.
void layer_rows(GpuDevice& device, const Buffer& x, const Buffer& weight, const Buffer& bias, const Buffer& y,
                std::int64_t rows, std::int64_t d, float eps) {
  const LayerNormPush push{static_cast<std::uint32_t>(d), eps, static_cast<std::uint32_t>(rows)};
  device.dispatch(device.kernel(kLayerNormKernel), {{&x}, {&weight}, {&bias}, {&y}}, push,
                  static_cast<std::uint32_t>(rows));
}

// Source offsets count floats but dst_row counts whole rows. With src_stride 30, src_offset 10,
// dst_stride 10 and dst_row 2, row 1 is read from float 40 and written from float 30.
void copy_rows(GpuDevice& device, const Buffer& src, const Buffer& dst, std::int64_t rows, std::int64_t width,
               std::int64_t src_stride, std::int64_t src_offset, std::int64_t dst_stride, std::int64_t dst_row) {
  const RowsPush push{static_cast<std::uint32_t>(width),      static_cast<std::uint32_t>(src_stride),
         static_cast<std::uint32_t>(src_offset), static_cast<std::uint32_t>(dst_stride),
         0,                                      static_cast<std::uint32_t>(dst_row)};
  device.dispatch(device.kernel(kCopyRowsKernel), {{&src}, {&dst}}, push,
                  groups_of(static_cast<std::uint64_t>(width), kKernelThreads), static_cast<std::uint32_t>(rows));
}

void rms_rows(GpuDevice& device, const Buffer& x, const Buffer& weight, const Buffer& y, std::int64_t rows,
              std::int64_t d, float eps, float offset) {
  // The flag tells the kernel whether a weight is bound, in step with the null binding below.
  // kSpan is passed along because rows past it continue in y: row 40000 falls at x = 7232, y = 1.
  const RmsNormPush push{static_cast<std::uint32_t>(d), eps, offset, weight.handle() != VK_NULL_HANDLE ? 1u : 0u, kSpan,
         static_cast<std::uint32_t>(rows), 0, 0, 0};
  device.dispatch(device.kernel(kRmsNormKernel), {{&x}, {bound(weight)}, {&y}}, push,
                  std::min<std::uint32_t>(static_cast<std::uint32_t>(rows), kSpan),
                  groups_of(static_cast<std::uint64_t>(rows), kSpan));
}

// Heads lie along x and query rows along y, one workgroup for each pair. Rows are heads * d values
// wide, so 4 heads of 8 values step by 32. The fifth binding stays empty.
void attend_all(GpuDevice& device, const Buffer& q, const Buffer& k, const Buffer& v, const Buffer& out,
                std::int64_t rows, std::int32_t heads, std::int32_t d, float scale) {
  const AttentionPush push{static_cast<std::uint32_t>(heads), 1, static_cast<std::uint32_t>(d),
         static_cast<std::uint32_t>(heads * d), 0, 0, static_cast<std::uint32_t>(rows), scale, 0.0f, 0,
         static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(rows), 0, 0};
  device.dispatch(device.kernel(kAttentionKernel), {{&q}, {&k}, {&v}, {&out}, {nullptr}}, push,
                  static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(rows));
}

void pool(GpuDevice& device, const Buffer& x, const Buffer& y, std::int64_t d, std::int64_t cols, std::int64_t cells,
          std::int64_t win, float scale, const Buffer& std_bias, const Buffer& std_scale) {
  // Only std_bias sets the standardization flag, so std_bias and std_scale must be given together
  // or both left null.
  const AvgPoolPush push{static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(win), scale,
         std_bias.handle() != VK_NULL_HANDLE ? 1u : 0u};
  // x covers the d values of a row and y takes one step per pooled cell, so cells must match the
  // grid: 10 columns with windows of 2 on a square grid make 25.
  device.dispatch(device.kernel(kAvgPoolKernel), {{&x}, {&y}, {bound(std_bias)}, {bound(std_scale)}}, push,
                  groups_of(static_cast<std::uint64_t>(d), kKernelThreads), static_cast<std::uint32_t>(cells));
}

// The memory is private to the device, so the values go through upload(). An empty input still
// gets one float of space, while zero bytes are uploaded.
Buffer floats(GpuDevice& device, const float* values, std::uint64_t count) {
  Buffer b = device.private_buffer(std::max<std::uint64_t>(count, 1) * sizeof(float));
  device.upload(b, 0, values, count * sizeof(float));
  return b;
}

}  // namespace nerrin::gpu::tower
