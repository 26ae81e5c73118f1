// The multi-token-prediction head: one extra layer that follows the model's
// passes (keeping its own key/value cache and the last normalized row) and
// drafts tokens greedily for speculative decoding.

#include <algorithm>

#include "engine/core/error.h"
#include "engine/core/matrix_products.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/row_kernels.h"
#include "engine/cpu/row_norm.h"
#include "engine/model_api/sampling.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {

void DecoderCpu::follow_mtp(bool on) {
  // This comes before the checks, so repeating the current setting does nothing at any position,
  // even on a model without a head.
  if (on == following_mtp_) return;
  if (on) {
    if (!has_mtp()) fail("nerrin: " + config_.architecture + ": this checkpoint has no multi-token prediction head");
    // mtp_update stores one cache row for each pair of neighbouring tokens. Starting in the middle
    // would leave the earlier positions of the head's cache unfilled.
    if (position_ != 0) fail("nerrin: the MTP head must follow the model from an empty context");
    mtp_hidden_.assign(static_cast<std::size_t>(config_.hidden_size), 0.0f);
  }
  following_mtp_ = on;
}

// Fills 2 * hidden_size floats: the normalized embedding of the token, then the normalized hidden
// row. The embedding is normalized in place, while `hidden` is read after that first half is
// written and so must not overlap it.
void DecoderCpu::mtp_input(int token, const float* hidden, float* out) {
  const DecoderWeights::Mtp& head = *weights_->mtp;
  const int h = config_.hidden_size;
  const float eps = config_.rms_norm_eps;
  embed_token(token, out);
  rms(out, h, data_or_null(head.pre_fc_norm_embedding), eps, config_.norm_offset, out);
  rms(hidden, h, data_or_null(head.pre_fc_norm_hidden), eps, config_.norm_offset, out + h);
}

// Adds a pass of n tokens starting at position p0 to the head's cache. Just keys and values are
// computed; queries, attention and the MLP of the head's layer run when mtp_draft needs them.
void DecoderCpu::mtp_update(const int* tokens, int n, int p0) {
  // Row r pairs token r with the normalized row before it; the sequence's
  // first token has no row before it.
  const int first = p0 == 0 ? 1 : 0;
  const int rows = n - first;
  if (rows <= 0) return;
  const DecoderWeights::Mtp& head = *weights_->mtp;
  const DecoderLayer& layer = head.layer;
  // The head's layer uses the cache slot right after those of the model's own layers.
  const int index = config_.num_hidden_layers;
  const auto h = static_cast<std::size_t>(config_.hidden_size);
  Section section(profiler, "mtp", [&] {
    return traffic::linear(head.fc, rows) + traffic::linear(layer.k_proj, rows) + traffic::linear(layer.v_proj, rows) +
           traffic::embed(weights_->embed_tokens, rows);
  });
  mtp_pairs_.resize(static_cast<std::size_t>(rows) * 2 * h);
  for (int r = first; r < n; ++r) {
    // The row before token 0 of this pass belongs to the previous pass and is kept in mtp_hidden_;
    // the others are rows of the current pass.
    const float* before = r == 0 ? mtp_hidden_.data() : final_rows_.data() + static_cast<std::size_t>(r - 1) * h;
    mtp_input(tokens[r], before, mtp_pairs_.data() + static_cast<std::size_t>(r - first) * 2 * h);
  }
  mtp_rows_.resize(static_cast<std::size_t>(rows) * h);
  matmul(head.fc, mtp_pairs_.data(), rows, mtp_rows_.data(), pool_);
  for (int r = 0; r < rows; ++r) {
    float* row = mtp_rows_.data() + static_cast<std::size_t>(r) * h;
    rms(row, static_cast<int>(h), data_or_null(layer.input_norm), config_.rms_norm_eps, config_.norm_offset, row);
  }

  const int kv_heads = config_.kv_heads_of(index);
  const int d = config_.head_dim_of(index);
  const std::size_t kv_width = static_cast<std::size_t>(kv_heads) * d;
  keys_.resize(kv_width * rows);
  values_.resize(kv_width * rows);
  matmul(layer.k_proj, mtp_rows_.data(), rows, keys_.data(), pool_);
  matmul(layer.v_proj, mtp_rows_.data(), rows, values_.data(), pool_);
  const int rotated = config_.rotary_dim >= 1 ? config_.rotary_dim : d;
  const float* k_norm = data_or_null(layer.k_norm);
  // A draft's attention of the head's cache may still be read by a thread
  // that lost its core; the stores below could move that cache.
  settle_late_attention(index);
  for (int r = 0; r < rows; ++r) {
    // A pair is stored at the position of its hidden row, one before its token. A first pass of 4
    // tokens fills positions 0 to 2, and a next pass with p0 = 4 continues at 3 without a gap.
    const int p = p0 + first + r - 1;
    const int at = p + rotary_offset_;
    const int axes[3] = {at, at, at};
    if (rotated >= 2) head_rotation(rotated, global_freq_, axes);
    float* k = keys_.data() + static_cast<std::size_t>(r) * kv_width;
    for (int g = 0; g < kv_heads; ++g) {
      float* key = k + static_cast<std::size_t>(g) * d;
      // The norm is applied before the rotation, head by head, so its weights act on the unrotated
      // key.
      if (config_.qk_norm) rms(key, d, k_norm, config_.rms_norm_eps, config_.norm_offset, key);
      if (rotated >= 2) rotate_pairs(key, rotation_);
    }
    store_kv(index, p, k, values_.data() + static_cast<std::size_t>(r) * kv_width);
  }
}

// Drafts `count` tokens greedily, feeding each one back as the next input. position_ and
// mtp_hidden_ are left alone, so drafting does not advance the model's sequence.
std::vector<int> DecoderCpu::mtp_draft(int token, int count, std::vector<float>* logits) {
  if (!following_mtp_ || position_ < 1) fail("nerrin: the MTP head drafts once it has followed a pass");
  if (token < 0 || token >= config_.vocab_size) fail("nerrin: token id out of range");
  // The last step runs at position_ + count - 2, the highest index allowed being max_context_ - 1.
  // At position 5 with a context of 8, four drafts fit and five do not. A negative count gets the
  // same message.
  if (count < 0 || position_ + count - 1 > max_context_) fail("nerrin: context length exceeded");
  const DecoderWeights::Mtp& head = *weights_->mtp;
  const auto h = static_cast<std::size_t>(config_.hidden_size);
  const int vocab = config_.vocab_size;
  // A copy, because each step overwrites it with the head's own output while mtp_hidden_ must
  // remain the last row of the real pass.
  std::vector<float> last(mtp_hidden_);
  if (logits) logits->clear();
  std::vector<int> drafted;
  hidden_.resize(h);
  normed_.resize(h);
  branch_.resize(h);
  mtp_pairs_.resize(2 * h);
  mtp_logits_.resize(static_cast<std::size_t>(vocab));
  for (int i = 0; i < count; ++i) {
    mtp_input(token, last.data(), mtp_pairs_.data());
    matvec(head.fc, mtp_pairs_.data(), hidden_.data(), pool_);
    // The first step sits at position_ - 1, just behind the rows mtp_update stored. The next real
    // pass starts storing at that same position.
    run_layer(head.layer, config_.num_hidden_layers, position_ - 1 + i, 1);
    rms(hidden_.data(), static_cast<int>(h), data_or_null(head.norm), config_.rms_norm_eps, config_.norm_offset,
        last.data());
    {
      Section section(profiler, "lm_head", [&] { return traffic::linear(weights_->lm_head, 1); });
      matvec(weights_->lm_head, last.data(), mtp_logits_.data(), pool_);
      soft_cap(mtp_logits_.data(), vocab, config_.final_logit_softcapping);
    }
    token = argmax(mtp_logits_.data(), vocab);
    drafted.push_back(token);
    // The capped logits are appended step by step, giving count * vocab floats in the order of the
    // returned tokens.
    if (logits) logits->insert(logits->end(), mtp_logits_.begin(), mtp_logits_.end());
  }
  return drafted;
}

}  // namespace nerrin::cpu_detail
