// Several token sequences on one CPU decoder: parking and selecting them, and
// the batched decode step. A decode step is bound by reading the weights, so
// stepping k sequences in one pass (one k-row product per matrix) costs little
// more than stepping one.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "engine/core/error.h"
#include "engine/core/matrix_products.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/row_kernels.h"
#include "engine/model_api/sampling.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"

namespace nerrin::cpu_detail {

void DecoderCpu::swap_selected(SequenceState& state) {
  std::swap(caches_, state.caches);
  std::swap(position_, state.position);
  std::swap(rotary_offset_, state.rotary_offset);
  std::swap(verify_start_, state.verify_start);
  std::swap(verify_count_, state.verify_count);
  std::swap(pending_injection_, state.pending_injection);
  std::swap(mtp_hidden_, state.mtp_hidden);
}

void DecoderCpu::select_sequence(int index) {
  if (index < 0 || index >= max_sequences())
    fail("nerrin: cpu: sequence " + std::to_string(index) + " is out of range");
  if (index == selected_) return;
  swap_selected(parked_[static_cast<std::size_t>(selected_)]);
  swap_selected(parked_[static_cast<std::size_t>(index)]);
  selected_ = index;
  // A sequence that was never selected while the head followed the model has
  // no row before its first token.
  if (following_mtp_ && mtp_hidden_.size() != static_cast<std::size_t>(config_.hidden_size))
    mtp_hidden_.assign(static_cast<std::size_t>(config_.hidden_size), 0.0f);
}

DecoderCpu::CacheLayer& DecoderCpu::row_cache(int row, int layer) {
  if (batch_rows_.empty()) return caches_[static_cast<std::size_t>(layer)];
  const int sequence = batch_rows_[static_cast<std::size_t>(row)].sequence;
  if (sequence == selected_) return caches_[static_cast<std::size_t>(layer)];
  return parked_[static_cast<std::size_t>(sequence)].caches[static_cast<std::size_t>(layer)];
}

bool DecoderCpu::can_batch() const {
  if (following_mtp_ || config_.kv_lora_rank >= 1 || !config_.kv_source_layer.empty()) return false;
  for (int i = 0; i < config_.num_hidden_layers; ++i)
    if (config_.is_linear(i)) return false;
  return true;
}

std::vector<int> DecoderCpu::decode_batch(const std::vector<BatchStep>& steps) {
  check_batch(steps, max_context_, [&](int s) { return next_row(s).position; });
  // Layers with other per-sequence state step one sequence at a time.
  if (steps.size() <= 1 || !can_batch()) return decode_in_turn(steps, batch_logits_);
  const int vocab = config_.vocab_size;
  std::vector<char> greedy(steps.size());
  bool all_greedy = true;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    greedy[i] = is_greedy(steps[i].sampling);
    all_greedy = all_greedy && greedy[i];
  }
  std::vector<int> next(steps.size());
  // Greedy rows have their tokens found inside the head's dispatch.
  forward_batch(steps, greedy, next);
  if (all_greedy) return next;
  // One row per thread: each draw reads a whole logits row (600 KB for a
  // large vocabulary) and depends on nothing but that row and its settings.
  const Section section(profiler, "sample", 4.0 * vocab * static_cast<double>(steps.size()));
  pool_.parallel_chunks(steps.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (!greedy[i]) next[i] = sample_token(batch_logits_.data() + i * vocab, vocab, steps[i].sampling, steps[i].step);
  }, 1);
  return next;
}

void DecoderCpu::park_workers() { pool_.park_idle_workers(); }

DecoderCpu::BatchRow DecoderCpu::next_row(int sequence) const {
  if (sequence == selected_) return {sequence, position_, rotary_offset_};
  const SequenceState& parked = parked_[static_cast<std::size_t>(sequence)];
  return {sequence, parked.position, parked.rotary_offset};
}

const float* DecoderCpu::prefill_batch(const std::vector<BatchPrompt>& prompts) {
  check_prompts(prompts, max_context_, [&](int s) { return next_row(s).position; });
  std::size_t rows = 0;
  bool together = prompts.size() >= 2 && can_batch();
  for (const BatchPrompt& p : prompts) {
    rows += p.tokens.size();
    const bool here = p.sequence == selected_;
    together = together &&
               (here ? pending_injection_ : parked_[static_cast<std::size_t>(p.sequence)].pending_injection).empty();
  }
  if (!together || rows > static_cast<std::size_t>(prefill_chunk_)) return Model::prefill_batch(prompts);
  // Each prompt's rows follow one another at their sequence's positions;
  // attention reads every row's keys and values at or before its own
  // position, and all of a layer's rows are stored before any attends, so
  // each row sees exactly what its own prefill would have shown it.
  std::vector<int> tokens, heads;
  tokens.reserve(rows);
  batch_rows_.clear();
  for (const BatchPrompt& p : prompts) {
    const BatchRow first = next_row(p.sequence);
    for (std::size_t k = 0; k < p.tokens.size(); ++k) {
      batch_rows_.push_back({p.sequence, first.position + static_cast<int>(k), first.rotary_offset});
      tokens.push_back(p.tokens[k]);
    }
    heads.push_back(static_cast<int>(tokens.size()) - 1);
  }
  run_rows(tokens, heads);
  return batch_logits_.data();
}

void DecoderCpu::forward_batch(const std::vector<BatchStep>& steps, const std::vector<char>& greedy,
                               std::vector<int>& drawn) {
  std::vector<int> tokens, heads;
  tokens.reserve(steps.size());
  batch_rows_.clear();
  for (const BatchStep& s : steps) {
    batch_rows_.push_back(next_row(s.sequence));
    heads.push_back(static_cast<int>(tokens.size()));
    tokens.push_back(s.token);
  }
  run_rows(tokens, heads, &greedy, &drawn);
}

void DecoderCpu::run_rows(const std::vector<int>& tokens, const std::vector<int>& heads,
                          const std::vector<char>* greedy, std::vector<int>* drawn) {
  const int n = static_cast<int>(tokens.size());
  const int h = config_.hidden_size;
  const int vocab = config_.vocab_size;
  // The rows are dropped on every exit; positions move only once the pass
  // is through, so a failed pass leaves every sequence where it was (rows
  // written past a position are never read).
  struct EndPass {
    std::vector<BatchRow>& rows;
    ~EndPass() { rows.clear(); }
  } end_pass{batch_rows_};

  const std::size_t cells = static_cast<std::size_t>(n) * h;
  hidden_.resize(cells);
  normed_.resize(cells);
  branch_.resize(cells);
  embed_rows(tokens.data(), n);
  if (config_.per_layer_input_size > 0) per_layer_inputs(tokens.data(), n);
  for (int i = 0; i < config_.num_hidden_layers; ++i) run_layer(weights_->layers[i], i, 0, n);
  final_norm_rows(n);
  const int m = static_cast<int>(heads.size());
  // The head's rows to the front, in order (each comes from at or after
  // where it goes, so none is overwritten before it is moved).
  for (int i = 0; i < m; ++i)
    if (heads[static_cast<std::size_t>(i)] != i)
      std::copy_n(final_rows_.begin() + static_cast<std::ptrdiff_t>(heads[static_cast<std::size_t>(i)]) * h, h,
                  final_rows_.begin() + static_cast<std::ptrdiff_t>(i) * h);
  batch_logits_.resize(static_cast<std::size_t>(m) * vocab);
  {
    const Section head(profiler, "lm_head", [&] { return traffic::linear(weights_->lm_head, m); });
    const float cap = config_.final_logit_softcapping;
    if (greedy == nullptr) {
      matmul(weights_->lm_head, final_rows_.data(), m, batch_logits_.data(), pool_, decode_inputs_);
      soft_cap(batch_logits_.data(), m * vocab, cap);
    } else {
      // Each range of logits is capped, and the best of it found for the
      // greedy rows, on the thread that made it, while it is in that core's
      // cache: no pass over the rows of their own, and no dispatch to draw.
      // Every logit is capped alone and the bests merge in any order, so the
      // results are those of the whole rows.
      std::vector<BestValue> best(static_cast<std::size_t>(m));
      std::mutex merging;
      const auto done = [&](std::size_t b, std::size_t e) {
        for (std::size_t j = 0; j < static_cast<std::size_t>(m); ++j) {
          float* row = batch_logits_.data() + j * vocab;
          soft_cap(row + b, static_cast<int>(e - b), cap);
          if (!(*greedy)[j]) continue;
          const BestValue part = best_value(row, static_cast<int>(b), static_cast<int>(e));
          const std::lock_guard lock(merging);
          best[j] = merge_best(best[j], part);
        }
      };
      matmul_then(weights_->lm_head, final_rows_.data(), m, batch_logits_.data(), pool_, decode_inputs_,
                  std::cref(done));
      for (std::size_t j = 0; j < static_cast<std::size_t>(m); ++j)
        if ((*greedy)[j]) (*drawn)[j] = argmax_of(batch_logits_.data() + j * vocab, vocab, best[j]);
    }
  }
  for (const BatchRow& row : batch_rows_) {
    if (row.sequence == selected_) {
      position_ += 1;
      verify_count_ = 0;
    } else {
      SequenceState& parked = parked_[static_cast<std::size_t>(row.sequence)];
      parked.position += 1;
      parked.verify_count = 0;
    }
  }
}

}  // namespace nerrin::cpu_detail
