#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/row_norm.h"
#include "engine/profiling/profiler.h"

namespace nerrin::cpu_detail {

void DecoderCpu::experts(const DecoderLayer& layer, int count, const float* router_rows, const float* expert_rows) {
  experts_.run(config_, layer, count, router_rows, expert_rows, branch_.data(), pool_, profiler);
}

// Experts beside a dense MLP: the dense output (in the block output rows)
// enters only through its normed form, the experts get their own router and
// input norms of the residual stream.
void DecoderCpu::dense_plus_experts(const DecoderLayer& layer, int count) {
  const int h = config_.hidden_size;
  const float eps = config_.rms_norm_eps;
  const float offset = config_.norm_offset;
  const std::size_t cells = static_cast<std::size_t>(count) * h;
  dense_rows_.resize(cells);
  router_rows_.resize(cells);
  {
    const Section section(profiler, "norm", 24.0 * h * count + 12.0 * h);
    for (int t = 0; t < count; ++t) {
      const std::size_t at = static_cast<std::size_t>(t) * h;
      rms(branch_.data() + at, h, data_or_null(layer.post_mlp_norm_1), eps, offset, dense_rows_.data() + at);
      rms(hidden_.data() + at, h, data_or_null(layer.router_scale), eps, offset, router_rows_.data() + at);
      rms(hidden_.data() + at, h, data_or_null(layer.pre_mlp_norm_2), eps, offset, normed_.data() + at);
    }
  }
  experts(layer, count, router_rows_.data(), normed_.data());
  const Section section(profiler, "norm", 12.0 * h * count + 4.0 * h);
  for (int t = 0; t < count; ++t) {
    const std::size_t at = static_cast<std::size_t>(t) * h;
    float* out = branch_.data() + at;
    rms(out, h, data_or_null(layer.post_mlp_norm_2), eps, offset, out);
    for (int i = 0; i < h; ++i) out[i] += dense_rows_[at + i];
  }
}

}  // namespace nerrin::cpu_detail
