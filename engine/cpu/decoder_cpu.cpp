#include "engine/cpu/decoder_cpu.h"

#include <algorithm>
#include <string>

#include "engine/core/error.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/cpu/row_norm.h"
#include "engine/model/kv_cache_precision.h"
#include "engine/profiling/profiler.h"

namespace nerrin {
namespace cpu_detail {
// A prefill runs in chunks, each of which moves the sequence on. When one
// fails, this puts the sequence back as it was before the prefill: position,
// rotary offset, the linear-attention states and the prediction head's hidden
// row. (Image features given for the prefill are used up, as by any prefill.) Key/value rows written past the restored
// position are never read (a sliding layer's ring holds a prefill chunk more
// than its window, so the rows a failed chunk overwrote were already out of
// every later window).
class DecoderCpu::SequenceRollback {
 public:
  explicit SequenceRollback(DecoderCpu& d)
      : d_(d), position_(d.position_), rotary_offset_(d.rotary_offset_), verify_count_(d.verify_count_),
        mtp_hidden_(d.following_mtp_ ? d.mtp_hidden_ : std::vector<float>()) {
    for (int i = 0; i < d.config_.num_hidden_layers; ++i) {
      if (!d.config_.is_linear(i)) continue;
      linear_.push_back({i, d.caches_[i].conv, d.caches_[i].recurrent});
    }
  }
  SequenceRollback(const SequenceRollback&) = delete;
  SequenceRollback& operator=(const SequenceRollback&) = delete;
  ~SequenceRollback() {
    if (kept_) return;
    d_.position_ = position_;
    d_.rotary_offset_ = rotary_offset_;
    d_.verify_count_ = verify_count_;
    if (d_.following_mtp_) d_.mtp_hidden_ = std::move(mtp_hidden_);
    for (Linear& saved : linear_) {
      d_.caches_[saved.layer].conv = std::move(saved.conv);
      d_.caches_[saved.layer].recurrent = std::move(saved.recurrent);
    }
  }
  void keep() { kept_ = true; }

 private:
  struct Linear {
    int layer;
    std::vector<float> conv;
    std::vector<float> recurrent;
  };
  DecoderCpu& d_;
  int position_;
  int rotary_offset_;
  int verify_count_;
  std::vector<float> mtp_hidden_;
  std::vector<Linear> linear_;
  bool kept_ = false;
};

DecoderCpu::DecoderCpu(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options)
    : weights_(std::move(weights)),
      config_(weights_->config),
      // Its products' matrices are the weights', which outlive the pool, so
      // a piece held up on a thread that lost its core can be computed again.
      pool_(static_cast<unsigned>(std::max(options.threads, 0)), true),
      decode_inputs_(options.decode_int8 ? DecodeInputs::Int8 : DecodeInputs::Float),
      max_context_(options.max_context),
      prefill_chunk_(std::max(options.prefill_chunk, 1)),
      kv_f16_(kv_cache_f16(options, weights_->config, false)) {
  if (max_context_ < 1) fail("nerrin: max_context must be positive");
  const int layers = config_.num_hidden_layers + config_.mtp_layers;
  caches_.resize(static_cast<std::size_t>(layers));
  for (int i = 0; i < layers; ++i) {
    CacheLayer& cache = caches_[i];
    if (config_.is_linear(i)) {
      const std::size_t width = static_cast<std::size_t>(config_.linear_num_value_heads) * config_.linear_value_head_dim +
                                2 * static_cast<std::size_t>(config_.linear_num_key_heads) * config_.linear_key_head_dim;
      cache.conv.assign(static_cast<std::size_t>(std::max(config_.linear_conv_kernel_dim - 1, 0)) * width, 0.0f);
      cache.recurrent.assign(static_cast<std::size_t>(config_.linear_num_value_heads) * config_.linear_key_head_dim *
                                 config_.linear_value_head_dim,
                             0.0f);
      continue;
    }
    if (config_.kv_source_of(i) != i) continue;
    cache.capacity = max_context_;
    if (config_.is_sliding(i))
      cache.capacity = std::min(max_context_, config_.sliding_window + prefill_chunk_ - 1);
    // One compressed row per position serves latent attention as key and value.
    cache.width = config_.kv_lora_rank >= 1 ? config_.kv_lora_rank + config_.qk_rope_head_dim
                                            : config_.kv_heads_of(i) * config_.head_dim_of(i);
  }
  // Parked sequences start from the same empty layout (rows grow on use).
  parked_.resize(static_cast<std::size_t>(options.max_sequences));
  for (std::size_t i = 1; i < parked_.size(); ++i) parked_[i].caches = caches_;
  local_freq_ = config_.rope_inv_freq(true);
  global_freq_ = config_.rope_inv_freq(false);
  logits_.assign(static_cast<std::size_t>(config_.vocab_size), 0.0f);
}

void DecoderCpu::reset() {
  position_ = 0;
  rotary_offset_ = 0;
  pending_injection_ = PromptInjection();
  verify_count_ = 0;
  for (CacheLayer& cache : caches_) {
    std::fill(cache.conv.begin(), cache.conv.end(), 0.0f);
    std::fill(cache.recurrent.begin(), cache.recurrent.end(), 0.0f);
  }
}

const float* DecoderCpu::prefill(const int* tokens, int n) {
  if (n <= 0) fail("nerrin: prefill requires at least one token");
  // Refused before the first chunk runs, so that these failures change nothing.
  if (static_cast<std::int64_t>(position_) + n > max_context_) fail("nerrin: context length exceeded");
  for (int i = 0; i < n; ++i)
    if (tokens[i] < 0 || tokens[i] >= config_.vocab_size) fail("nerrin: token id out of range");
  struct Clear {
    DecoderCpu& d;
    ~Clear() {
      d.injection_ = PromptInjection();
      d.plan_ = InjectionPlan();
    }
  } clear{*this};
  SequenceRollback rollback(*this);
  verify_count_ = 0;
  injection_ = std::move(pending_injection_);
  if (following_mtp_ && (!injection_.positions.empty() || !injection_.blocks.empty()))
    fail("nerrin: the MTP head does not take image features yet");
  plan_ = plan_injection(injection_, position_, n, config_.hidden_size, prefill_chunk_,
                         config_.injection_rules(rotary_offset_));
  rotary_offset_ = plan_.next_offset;
  for (int l = 0; l < n;) {
    const int length = plan_.pass_length(l, std::min(n - l, prefill_chunk_));
    forward(tokens + l, length, l + length == n);
    l += length;
  }
  rollback.keep();
  return logits_.data();
}

const float* DecoderCpu::decode(int token) {
  verify_count_ = 0;
  forward(&token, 1, true);
  return logits_.data();
}

const float* DecoderCpu::verify(const int* tokens, int n) {
  if (n < 1 || n > prefill_chunk_) fail("nerrin: verify takes 1 to prefill_chunk tokens");
  if (!pending_injection_.empty()) fail("nerrin: verify cannot take an injection");
  verify_start_ = position_;
  verify_count_ = n;
  save_linear_states();
  verifying_ = true;
  try {
    forward(tokens, n, true);
  } catch (...) {
    // Back to the state before the verify, as after a rejected draft.
    verifying_ = false;
    position_ = verify_start_;
    rewind_linear_states(0);
    verify_count_ = 0;
    throw;
  }
  verifying_ = false;
  return verify_logits_.data();
}

void DecoderCpu::accept(int k) {
  if (k < 1 || verify_count_ < 1 || k > verify_count_) fail("nerrin: accept needs 1 to n tokens of the last verify");
  position_ = verify_start_ + k;
  if (k < verify_count_) rewind_linear_states(k);
  if (following_mtp_) {
    const auto h = static_cast<std::ptrdiff_t>(config_.hidden_size);
    std::copy_n(final_rows_.begin() + (k - 1) * h, h, mtp_hidden_.begin());
  }
  verify_count_ = 0;
}

void DecoderCpu::grow_cache(CacheLayer& cache, int slot) {
  if (slot < cache.rows) return;
  // Doubling keeps the copies few; nothing is allocated for positions the
  // context has not reached.
  constexpr int kFirstRows = 64;
  const int rows = std::min(cache.capacity, std::max({slot + 1, 2 * cache.rows, kFirstRows}));
  const std::size_t size = static_cast<std::size_t>(rows) * cache.width;
  const bool latent = config_.kv_lora_rank >= 1;
  if (kv_f16_ && !latent) {
    cache.half_keys.resize(size);
    cache.half_values.resize(size);
  } else {
    cache.keys.resize(size);
    if (!latent) cache.values.resize(size);
  }
  cache.rows = rows;
}

void DecoderCpu::store_kv(int layer, int position, const float* keys, const float* values, int row) {
  if (config_.kv_heads_of(layer) <= 0) return;
  CacheLayer& cache = row_cache(row, layer);
  const int slot = cache.capacity > 0 ? position % cache.capacity : position;
  grow_cache(cache, slot);
  const std::size_t at = static_cast<std::size_t>(slot) * cache.width;
  if (kv_f16_) {
    to_half(keys, cache.half_keys.data() + at, cache.width);
    to_half(values, cache.half_values.data() + at, cache.width);
  } else {
    std::copy_n(keys, cache.width, cache.keys.data() + at);
    std::copy_n(values, cache.width, cache.values.data() + at);
  }
}

void DecoderCpu::add_residual(int rows, const std::vector<float>& norm) {
  const int width = config_.hidden_size;
  const float eps = config_.post_norm_eps > 0 ? config_.post_norm_eps : config_.rms_norm_eps;
  const Section section(profiler, "residual", 12.0 * width * rows + (config_.sandwich_norms ? 4.0 * width : 0.0));
  const auto add = [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      float* branch = branch_.data() + r * width;
      float* hidden = hidden_.data() + r * width;
      if (config_.sandwich_norms)
        rms(branch, width, data_or_null(norm), eps, config_.norm_offset, branch);
      for (int i = 0; i < width; ++i) hidden[i] += branch[i];
    }
  };
  for_row_ranges(rows, add);
}

RowsDone DecoderCpu::residual_ranges(int rows) {
  return [this, rows](std::size_t b, std::size_t e) {
    const auto width = static_cast<std::size_t>(config_.hidden_size);
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
      const float* branch = branch_.data() + r * width;
      float* hidden = hidden_.data() + r * width;
      for (std::size_t i = b; i < e; ++i) hidden[i] += branch[i];
    }
  };
}

void DecoderCpu::for_row_ranges(int rows, const std::function<void(std::size_t, std::size_t)>& fn) {
  if (rows >= kParallelRows) pool_.parallel_chunks(static_cast<std::size_t>(rows), fn, kRowGrain);
  else fn(0, static_cast<std::size_t>(rows));
}

}  // namespace cpu_detail

std::unique_ptr<Model> make_decoder_cpu(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options) {
  if (options.max_sequences < 1) fail("nerrin: cpu: max_sequences must be at least 1");
  // Batched steps run the few-input products on every matrix of a step.
  if (interleaves_for_few_inputs(options)) weights->interleave_for_few_inputs();
  return std::make_unique<cpu_detail::DecoderCpu>(std::move(weights), options);
}

}  // namespace nerrin
