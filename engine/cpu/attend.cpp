#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/row_kernels.h"

namespace nerrin::cpu_detail {

void DecoderCpu::attend(int layer, int position, int count, bool sliding, const float* sinks) {
  const int heads = config_.num_attention_heads;
  const int source = config_.kv_source_of(layer);
  const int d = config_.head_dim_of(layer);
  const int group = heads / config_.kv_heads_of(layer);
  const bool bidirectional = config_.image_attention == ImageAttention::image_blocks ||
                             (config_.image_attention == ImageAttention::vision && sliding);
  const int window = config_.sliding_window;
  const float scale = config_.attention_scale;
  const float cap = config_.attn_logit_softcapping;
  const CacheLayer& cache = caches_[source];
  const int capacity = cache.capacity;
  const float* keys = cache.keys.data();
  const float* values = cache.values.data();
  const float* queries = queries_.data();
  float* output = attention_.data();
  const InjectionPlan& plan = plan_;

  const auto kernel = [&](std::size_t begin, std::size_t end) {
    // Kept per thread and only grown: attention allocates nothing per token.
    thread_local std::vector<float> scores;
    for (std::size_t item = begin; item < end; ++item) {
      const int t = static_cast<int>(item / heads);
      const int h = static_cast<int>(item % heads);
      const int p = position + t;
      const int g = h / group;
      const int first = sliding ? std::max(p - window + 1, 0) : 0;
      int last = p;
      if (bidirectional) {
        const int o = p - plan.base;
        if (o >= 0 && o < static_cast<int>(plan.attention_limit.size())) last = plan.attention_limit[o];
      }
      const float* q = queries + item * d;
      float* out = output + item * d;
      std::fill(out, out + d, 0.0f);
      const int visible = last - first + 1;
      if (visible > static_cast<int>(scores.size())) scores.resize(static_cast<std::size_t>(visible));
      float m = -std::numeric_limits<float>::infinity();
      const std::size_t head_base = static_cast<std::size_t>(g) * capacity;
      const auto row_of = [&](int j) {
        return (head_base + static_cast<std::size_t>(capacity > 0 ? j % capacity : j)) * d;
      };
      for (int j = first; j <= last; ++j) {
        const float* k = keys + row_of(j);
        float s = dot(q, k, d) * scale;
        if (cap > 0) s = cap * std::tanh(s / cap);
        scores[j - first] = s;
        if (s > m) m = s;
      }
      float sum = 0.0f;
      if (sinks) {
        const float sink = sinks[h];
        if (sink > m) m = sink;
        sum = std::exp(sink - m);
      }
      for (int j = 0; j < visible; ++j) {
        scores[j] = std::exp(scores[j] - m);
        sum += scores[j];
      }
      for (int j = first; j <= last; ++j) {
        const float w = scores[j - first] / sum;
        add_scaled(w, values + row_of(j), out, d);
      }
    }
  };
  // Passed by reference: the pool's std::function then holds a pointer and
  // does not allocate.
  pool_.parallel_chunks(static_cast<std::size_t>(count) * heads, std::cref(kernel), 1);
}

}  // namespace nerrin::cpu_detail
