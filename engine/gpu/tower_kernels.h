#pragma once

#include <cstdint>

#include "engine/gpu/gpu_device.h"

// Dispatches the image towers share, recorded into the device's open pass.
namespace nerrin::gpu::tower {

// a[i] += b[i % period] over count values.
void add(GpuDevice& device, const Buffer& a, const Buffer& b, std::uint64_t count, std::uint64_t period);
// Rows of d values: x / sqrt(mean(x^2) + eps), times (offset + w) when a
// weight is given (a null handle: none).
void rms_rows(GpuDevice& device, const Buffer& x, const Buffer& weight, const Buffer& y, std::int64_t rows,
              std::int64_t d, float eps, float offset);
// Attention of every row over all `rows` keys, heads of d values in rows of
// heads x d.
void attend_all(GpuDevice& device, const Buffer& q, const Buffer& k, const Buffer& v, const Buffer& out,
                std::int64_t rows, std::int32_t heads, std::int32_t d, float scale);
// Mean of each win x win window of a grid `cols` rows wide (rows of d
// values) times `scale`; then, with standardization buffers (non-null
// handles), (value - bias) * scale per value.
void pool(GpuDevice& device, const Buffer& x, const Buffer& y, std::int64_t d, std::int64_t cols, std::int64_t cells,
          std::int64_t win, float scale, const Buffer& std_bias, const Buffer& std_scale);
// The GELU forms the towers use.
enum class Gelu : std::uint32_t { tanh = 0, erf = 1, quick = 2 };
// x = gelu(x) over count values.
void gelu(GpuDevice& device, const Buffer& x, std::uint64_t count, Gelu form = Gelu::tanh);
// gate = gelu_tanh(gate) * up over count values.
void gelu_glu(GpuDevice& device, const Buffer& gate, const Buffer& up, std::uint64_t count);
// gate = silu(gate) * up over count values.
void silu_glu(GpuDevice& device, const Buffer& gate, const Buffer& up, std::uint64_t count);
// Rows of d values: (x - mean) / sqrt(var + eps) * weight + bias.
void layer_rows(GpuDevice& device, const Buffer& x, const Buffer& weight, const Buffer& bias, const Buffer& y,
                std::int64_t rows, std::int64_t d, float eps);
// dst[(dst_row + r) * dst_stride + i] = src[r * src_stride + src_offset + i]
// for i < width, r < rows (offsets in floats).
void copy_rows(GpuDevice& device, const Buffer& src, const Buffer& dst, std::int64_t rows, std::int64_t width,
               std::int64_t src_stride, std::int64_t src_offset, std::int64_t dst_stride, std::int64_t dst_row);
// A device buffer holding `count` floats (at least one slot).
Buffer floats(GpuDevice& device, const float* values, std::uint64_t count);

}  // namespace nerrin::gpu::tower
