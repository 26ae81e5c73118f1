/*
 * Runs one pass of the decoder: token ids become rows in hidden_, the layers rewrite those rows,
 * and the final norm and lm_head turn them into logits. An ordinary pass yields logits for the
 * last token, a verifying pass for all n tokens. Embedding and per-layer inputs look up injected
 * rows from position_, so they must run before it advances. The row buffers are members reused
 * from pass to pass and resized to fit.
 */
#include <algorithm>

#include "engine/core/error.h"
#include "engine/core/matrix_products.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/row_kernels.h"
#include "engine/cpu/row_norm.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {

void DecoderCpu::forward(const int* tokens, int n, bool want_logits) {
  // The checks come before any buffer or position changes, so a rejected call leaves the decoder
  // as it was. Filling the context exactly is allowed: at position 60 of 64, four tokens pass and
  // five fail.
  if (position_ + n > max_context_) fail("nerrin: context length exceeded");
  if (n > prefill_chunk_) fail("nerrin: a forward pass is longer than the prefill chunk");
  for (int i = 0; i < n; ++i)
    if (tokens[i] < 0 || tokens[i] >= config_.vocab_size) fail("nerrin: token id out of range");

  const std::size_t rows = static_cast<std::size_t>(n) * config_.hidden_size;
  hidden_.resize(rows);
  normed_.resize(rows);
  branch_.resize(rows);
  embed_rows(tokens, n);
  // This projects the fresh embeddings in hidden_, so it has to come before the layers overwrite
  // them.
  if (config_.per_layer_input_size > 0) per_layer_inputs(tokens, n);

  const int p0 = position_;
  const int layers = config_.num_hidden_layers;
  int leading = layers;
  // leading ends one past the last layer that is its own cache source. With sources 0, 1, 2, 3, 2,
  // 3 it is 4, and layers 4 and 5 are trailing. Verifying and head-following passes need final
  // rows for all tokens, so they keep the full layer count.
  if (!config_.kv_source_layer.empty() && !verifying_ && !following_mtp_) {
    leading = 0;
    for (int i = 0; i < layers; ++i)
      if (config_.kv_source_of(i) == i) leading = i + 1;
  }
  for (int i = 0; i < leading; ++i) run_layer(weights_->layers[i], i, p0, n);
  int last_row = n - 1;
  // Without logits the trailing layers are skipped altogether, since they leave no cache of their
  // own behind.
  if (leading < layers && want_logits) {
    // Trailing layers only read earlier caches: only the last row matters.
    const int h = config_.hidden_size;
    std::copy_n(hidden_.begin() + static_cast<std::ptrdiff_t>(n - 1) * h, h, hidden_.begin());
    if (config_.per_layer_input_size > 0) {
      const std::size_t width = static_cast<std::size_t>(layers) * config_.per_layer_input_size;
      // The per-layer inputs move to row 0 together with the hidden row, or the trailing layers
      // would pair the last token with the first token's inputs.
      std::copy_n(layer_inputs_.begin() + static_cast<std::ptrdiff_t>((n - 1) * width), width, layer_inputs_.begin());
    }
    // The single row keeps its true position: with p0 = 10 and n = 4 it runs at 13.
    for (int i = leading; i < layers; ++i) run_layer(weights_->layers[i], i, p0 + n - 1, 1);
    last_row = 0;
  }
  position_ += n;
  if (verifying_ || following_mtp_) final_norm_rows(n);
  if (following_mtp_) {
    // position_ has already advanced, so the starting position is passed as p0. mtp_hidden_ is
    // overwritten after this call, not before it.
    mtp_update(tokens, n, p0);
    const int h = config_.hidden_size;
    std::copy_n(final_rows_.begin() + static_cast<std::ptrdiff_t>(n - 1) * h, h, mtp_hidden_.begin());
  }
  if (!want_logits) return;

  const int h = config_.hidden_size;
  const int vocab = config_.vocab_size;
  if (verifying_) {
    verify_logits_.resize(static_cast<std::size_t>(n) * vocab);
    const Section head(profiler, "lm_head", [&] { return traffic::linear(weights_->lm_head, n); });
    // Row r of the result starts at r * vocab. This branch returns without writing logits_.
    matmul(weights_->lm_head, final_rows_.data(), n, verify_logits_.data(), pool_);
    soft_cap(verify_logits_.data(), n * vocab, config_.final_logit_softcapping);
    return;
  }
  const Section head(profiler, "lm_head", [&] {
    // The norm's weights are counted here when the norm runs below; a head-following pass already
    // counted them in final_norm_rows.
    return traffic::linear(weights_->lm_head, 1) + (following_mtp_ ? 0.0 : 4.0 * h);
  });
  const float* last = final_rows_.data() + static_cast<std::size_t>(n - 1) * h;
  // One row is normed instead of n. last is taken again after the resize, which may move the
  // buffer.
  if (!following_mtp_) {
    final_rows_.resize(static_cast<std::size_t>(h));
    rms(hidden_.data() + static_cast<std::size_t>(last_row) * h, h, final_norm(), config_.rms_norm_eps,
        config_.norm_offset, final_rows_.data());
    last = final_rows_.data();
  }
  matvec(weights_->lm_head, last, logits_.data(), pool_, decode_inputs_);
  soft_cap(logits_.data(), vocab, config_.final_logit_softcapping);
}

void DecoderCpu::final_norm_rows(int n) {
  const int h = config_.hidden_size;
  final_rows_.resize(static_cast<std::size_t>(n) * h);
  // Counts the norm weights once, plus one read and one write per cell, at 4 bytes per float.
  const Section section(profiler, "norm", 4.0 * h + 8.0 * h * n);
  rms_rows(hidden_.data(), n, h, final_norm(), config_.rms_norm_eps, config_.norm_offset, final_rows_.data());
}

void DecoderCpu::embed_rows(const int* tokens, int n) {
  const int h = config_.hidden_size;
  const Section section(profiler, "embed", [&] { return traffic::embed(weights_->embed_tokens, n); });
  for (int r = 0; r < n; ++r) {
    float* row = hidden_.data() + static_cast<std::size_t>(r) * h;
    // A negative result means an ordinary token. Injected rows are copied as they are, without the
    // scale or norm of embed_token.
    const int injected = plan_.injected_row(position_ + r);
    if (injected >= 0) {
      std::copy_n(injection_.feature_rows.begin() + static_cast<std::ptrdiff_t>(injected) * h, h, row);
      continue;
    }
    embed_token(tokens[r], row);
  }
}

void DecoderCpu::embed_token(int token, float* row) {
  const int h = config_.hidden_size;
  dequantize_row(weights_->embed_tokens, token, row);
  if (config_.embed_scale != 1.0f)
    for (int i = 0; i < h; ++i) row[i] *= config_.embed_scale;
  if (config_.embed_norm) rms(row, h, nullptr, config_.rms_norm_eps, 0.0f, row);
}

// Row r, layer l starts at r * width + l * p: with 3 layers of 4 values, row 2 of layer 1 starts
// at 28.
void DecoderCpu::per_layer_inputs(const int* tokens, int n) {
  const int layers = config_.num_hidden_layers;
  const int p = config_.per_layer_input_size;
  const std::size_t width = static_cast<std::size_t>(layers) * p;
  const Section section(profiler, "per_layer_input", [&] {
    return 8.0 * n * layers * p + traffic::linear(weights_->per_layer_model_projection, n) +
           traffic::embed(weights_->embed_tokens_per_layer, n);
  });
  layer_inputs_.resize(static_cast<std::size_t>(n) * width);
  layer_embedding_.resize(width);
  matmul(weights_->per_layer_model_projection, hidden_.data(), n, layer_inputs_.data(), pool_);
  const float* norm = data_or_null(weights_->per_layer_projection_norm);
  for (int r = 0; r < n; ++r) {
    const int token = plan_.injected_row(position_ + r) >= 0 ? config_.pad_token_id : tokens[r];
    // The range check in forward covers vocab_size; this table may have fewer rows, and the pad id
    // was not checked there.
    if (token < 0 || token >= weights_->embed_tokens_per_layer.rows) fail("nerrin: token id has no per-layer embedding");
    dequantize_row(weights_->embed_tokens_per_layer, token, layer_embedding_.data());
    for (int l = 0; l < layers; ++l) {
      float* v = layer_inputs_.data() + r * width + static_cast<std::size_t>(l) * p;
      const float* e = layer_embedding_.data() + static_cast<std::size_t>(l) * p;
      for (int k = 0; k < p; ++k) v[k] *= config_.per_layer_projection_scale;
      rms(v, p, norm, config_.rms_norm_eps, config_.norm_offset, v);
      // The token's embedding joins after the norm, so it is not normalised with the projection;
      // the last scale applies to the sum.
      for (int k = 0; k < p; ++k) v[k] = (v[k] + e[k] * config_.per_layer_embed_scale) * config_.per_layer_input_scale;
    }
  }
}

}  // namespace nerrin::cpu_detail
