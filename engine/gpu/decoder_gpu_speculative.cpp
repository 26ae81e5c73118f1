// Speculative decoding on the GPU decoder: verifying drafted tokens in one
// pass and keeping a prefix of them, and the multi-token-prediction head
// that follows the model's passes and drafts tokens greedily.

#include <algorithm>
#include <cstring>

#include "engine/core/error.h"
#include "engine/gpu/decoder_gpu.h"
#include "engine/gpu/kernel_library.h"
#include "engine/model_api/sampling.h"

namespace nerrin::gpu {

const float* DecoderGpu::verify(const int* tokens, int n) {
  verify_count_ = 0;
  if (n < 1 || n > prefill_chunk_) fail("nerrin: verify takes 1 to prefill_chunk tokens");
  if (!pending_injection_.empty()) fail("nerrin: verify cannot take an injection");
  if (static_cast<std::int64_t>(position_) + n > max_context_) fail("nerrin: context length exceeded");
  for (int i = 0; i < n; ++i)
    if (tokens[i] < 0 || tokens[i] >= config_.vocab_size) fail("nerrin: token id out of range");
  if (verify_rows_ < n) {
    verify_logits_ = device_->shared_buffer(static_cast<std::uint64_t>(n) * config_.vocab_size * sizeof(float));
    verify_rows_ = n;
  }
  const int start = position_;
  save_linear_states();
  verifying_ = true;
  try {
    forward(tokens, n, Logits::all);
  } catch (...) {
    // Back to the state before the verify, as after a rejected draft.
    verifying_ = false;
    position_ = start;
    restore_linear_states(0);
    throw;
  }
  verifying_ = false;
  verify_start_ = start;
  verify_count_ = n;
  return verify_logits_.as<float>();
}

void DecoderGpu::accept(int k) {
  if (k < 1 || verify_count_ < 1 || k > verify_count_) fail("nerrin: accept needs 1 to n tokens of the last verify");
  const bool replay = k < verify_count_;
  verify_count_ = 0;
  position_ = verify_start_ + k;
  if (replay) restore_linear_states(k);
  if (following_mtp_) {
    // The head's next input is the last kept row of the verify pass.
    const auto h = static_cast<std::uint32_t>(config_.hidden_size);
    device_->begin();
    copy_rows(mtp_hidden_, h, static_cast<std::uint32_t>(k) * h, mtp_hidden_, h, 0, 0, h, 1);
    device_->submit();
  }
}

void DecoderGpu::save_linear_states() {
  const auto channels = static_cast<std::uint32_t>(linear_channels());
  const auto value_heads = static_cast<std::uint64_t>(config_.linear_num_value_heads);
  const auto chunk = static_cast<std::uint64_t>(prefill_chunk_);
  bool any = false;
  for (Layer& l : layers_) {
    if (l.conv_state.size() == 0) continue;
    any = true;
    if (l.saved_conv.size() == 0) {
      l.saved_conv = device_->private_buffer(l.conv_state.size());
      l.saved_state = device_->private_buffer(l.delta_state.size());
      l.record_inputs = device_->private_buffer(chunk * channels * sizeof(float));
      l.record_mixed = device_->private_buffer(chunk * channels * sizeof(float));
      l.record_beta = device_->private_buffer(chunk * value_heads * sizeof(float));
      l.record_decay = device_->private_buffer(chunk * value_heads * sizeof(float));
    }
  }
  if (!any) return;
  device_->begin();
  for (const Layer& l : layers_) {
    if (l.conv_state.size() == 0) continue;
    copy_rows(l.conv_state, 0, 0, l.saved_conv, 0, 0, 0, static_cast<std::uint32_t>(l.conv_state.size() / 4), 1);
    copy_rows(l.delta_state, 0, 0, l.saved_state, 0, 0, 0, static_cast<std::uint32_t>(l.delta_state.size() / 4), 1);
  }
  device_->submit();
}

// The states before the last verify, then its first `kept` rows again: the
// convolution history is the last taps - 1 rows of [saved history; the
// verify's raw rows up to kept], and the delta rule runs over the recorded
// rows.
void DecoderGpu::restore_linear_states(int kept) {
  const auto channels = static_cast<std::uint32_t>(linear_channels());
  const int history = config_.linear_conv_kernel_dim - 1;
  bool any = false;
  for (const Layer& l : layers_) any = any || l.saved_conv.size() > 0;
  if (!any) return;
  device_->begin();
  for (const Layer& l : layers_) {
    if (l.saved_conv.size() == 0) continue;
    for (int r = 0; r < history; ++r) {
      const int j = kept + r;
      const bool saved = j < history;
      copy_rows(saved ? l.saved_conv : l.record_inputs, channels,
                static_cast<std::uint32_t>(saved ? j : j - history) * channels, l.conv_state, channels, 0,
                static_cast<std::uint32_t>(r), channels, 1);
    }
    copy_rows(l.saved_state, 0, 0, l.delta_state, 0, 0, 0, static_cast<std::uint32_t>(l.delta_state.size() / 4), 1);
    if (kept > 0) delta_rule(l.delta_state, l.record_mixed, l.record_beta, l.record_decay, kept);
  }
  device_->submit();
}

void DecoderGpu::follow_mtp(bool on) {
  if (on == following_mtp_) return;
  if (on) {
    if (!has_mtp()) fail("nerrin: " + config_.architecture + ": this checkpoint has no multi-token prediction head");
    if (position_ != 0) fail("nerrin: the MTP head must follow the model from an empty context");
  }
  following_mtp_ = on;
}

// Rows of the head's input for `rows` tokens in mtp_tokens_: each embedded
// token normed beside the normed hidden row it follows (rows from
// hidden_row of `hidden` on), into mtp_concat_.
void DecoderGpu::mtp_input(const Buffer& hidden, std::uint32_t hidden_row, int rows) {
  const int h = config_.hidden_size;
  const auto hu = static_cast<std::uint32_t>(h);
  const auto n = static_cast<std::uint32_t>(rows);
  const float eps = config_.rms_norm_eps;
  const EmbedPush embed_push{hu, n, config_.embed_scale};
  device_->dispatch(device_->kernel(kEmbedKernel, embed_.format),
                    {embed_.codes, embed_.scales, embed_.biases, {&mtp_tokens_}, {&mtp_rows_}}, embed_push,
                    (hu + kKernelThreads - 1) / kKernelThreads, n);
  if (config_.embed_norm) rms_rows(mtp_rows_, Buffer(), mtp_rows_, rows, h, eps, 0.0f, 0);
  rms_rows(mtp_rows_, mtp_embed_norm_, mtp_rows_, rows, h, eps);
  copy_rows(mtp_rows_, hu, 0, mtp_concat_, 2 * hu, 0, 0, hu, n);
  copy_rows(hidden, hu, hidden_row * hu, mtp_rows_, hu, 0, 0, hu, n);
  rms_rows(mtp_rows_, mtp_hidden_norm_, mtp_rows_, rows, h, eps);
  copy_rows(mtp_rows_, hu, 0, mtp_concat_, 2 * hu, hu, 0, hu, n);
}

// Keeps the head's cache in step with a pass of n rows at position_ (normed_
// holds their final-normed rows): the head's position q pairs the hidden row
// of position q with the token at q + 1, and gets its key and value.
void DecoderGpu::follow_step(const int* tokens, int n) {
  const auto h = static_cast<std::uint32_t>(config_.hidden_size);
  copy_rows(normed_, h, 0, mtp_hidden_, h, 0, 1, h, static_cast<std::uint32_t>(n));
  // The sequence's first token has no row before it.
  const int first = position_ == 0 ? 1 : 0;
  const int rows = n - first;
  if (rows > 0) {
    const int index = config_.num_hidden_layers;
    const Layer& l = layers_[index];
    std::copy_n(tokens + first, rows, mtp_tokens_.as<std::int32_t>());
    const int at = position_ - 1 + first;
    set_angles(index, at, rows);
    mtp_input(mtp_hidden_, first == 1 ? 1u : 0u, rows);
    matmul(mtp_fc_, mtp_concat_, rows, mtp_rows_);
    rms_rows(mtp_rows_, l.input_norm, mtp_rows_, rows, config_.hidden_size, config_.rms_norm_eps);
    const int kv_heads = config_.kv_heads_of(index);
    const int d = config_.head_dim_of(index);
    const auto kv_width = static_cast<std::uint32_t>(kv_heads * d);
    matmul(l.k, mtp_rows_, rows, keys_);
    matmul(l.v, mtp_rows_, rows, values_);
    if (config_.qk_norm) rms_rows(keys_, l.k_norm, keys_, rows * kv_heads, d, config_.rms_norm_eps);
    if (!l.freqs.empty()) {
      const auto pairs = static_cast<std::uint32_t>(l.freqs.size());
      const RopePush push{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(kv_heads), static_cast<std::uint32_t>(d), pairs,
             static_cast<std::uint32_t>(static_cast<std::size_t>(index) * prefill_chunk_ * most_pairs_)};
      device_->dispatch(device_->kernel(kRopeKernel), {{&keys_}, {&l.pair_buffer}, {&angles_}}, push,
                        (pairs + kKernelThreads - 1) / kKernelThreads, static_cast<std::uint32_t>(kv_heads),
                        static_cast<std::uint32_t>(rows));
    }
    const StoreKvPush store{kv_width, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(l.capacity), 0};
    device_->dispatch(device_->kernel(kStoreKvKernel), {{&keys_}, {&values_}, {&l.keys}, {&l.values}}, store,
                      (kv_width + kKernelThreads - 1) / kKernelThreads, static_cast<std::uint32_t>(rows));
  }
  copy_rows(mtp_hidden_, h, static_cast<std::uint32_t>(n) * h, mtp_hidden_, h, 0, 0, h, 1);
}

std::vector<int> DecoderGpu::mtp_draft(int token, int count, std::vector<float>* logits) {
  if (!following_mtp_ || position_ < 1) fail("nerrin: the MTP head drafts once it has followed a pass");
  if (token < 0 || token >= config_.vocab_size) fail("nerrin: token id out of range");
  if (count < 0 || position_ + count - 1 > max_context_) fail("nerrin: context length exceeded");
  if (logits) logits->clear();
  const int index = config_.num_hidden_layers;
  const int h = config_.hidden_size;
  const int vocab = config_.vocab_size;
  std::vector<int> drafted;
  // One pass a step: the next step's token is this step's choice.
  for (int i = 0; i < count; ++i) {
    mtp_tokens_.as<std::int32_t>()[0] = token;
    pass_position_ = position_ - 1 + i;
    set_angles(index, pass_position_, 1);
    device_->begin();
    mtp_input(i == 0 ? mtp_hidden_ : mtp_last_, 0, 1);
    matmul(mtp_fc_, mtp_concat_, 1, hidden_);
    run_layer(index, 1);
    rms_rows(hidden_, mtp_final_norm_, mtp_last_, 1, h, config_.rms_norm_eps);
    matmul(lm_head_, mtp_last_, 1, logits_);
    soft_cap(logits_, 1);
    device_->submit();
    const float* row = logits_.as<float>();
    token = argmax(row, vocab);
    drafted.push_back(token);
    if (logits) logits->insert(logits->end(), row, row + vocab);
  }
  return drafted;
}

}  // namespace nerrin::gpu
