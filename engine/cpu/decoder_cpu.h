#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "engine/core/matrix_products.h"
#include "engine/core/thread_pool.h"
#include "engine/cpu/experts_block.h"
#include "engine/cpu/row_kernels.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/load_options.h"
#include "engine/model_api/injection_plan.h"
#include "engine/model_api/model.h"

namespace nerrin::cpu_detail {

// The CPU backend: up to max_sequences token sequences over one set of
// weights, a key/value cache per attention layer and sequence, forward passes
// threaded through its own pool. Every working row is a member whose storage
// only grows, so steady decoding allocates nothing.
//
// The selected sequence's state lives in the members; the others are parked
// and swapped in by select_sequence. decode_batch steps several sequences in
// one pass, so every weight is read once for all of them.
class DecoderCpu final : public Model {
 public:
  DecoderCpu(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options);
  ~DecoderCpu() override;
  DecoderCpu(const DecoderCpu&) = delete;
  DecoderCpu& operator=(const DecoderCpu&) = delete;

  const char* backend() const override { return "cpu"; }
  const char* architecture() const override { return config_.architecture.c_str(); }
  int vocab_size() const override { return config_.vocab_size; }
  int max_context() const override { return max_context_; }
  int position() const override { return position_; }
  std::int64_t weight_bytes() const override { return weights_->matrix_bytes(); }
  const char* kv_cache() const override { return kv_f16_ ? "f16" : "f32"; }
  const std::vector<std::int32_t>& eos_token_ids() const override { return config_.eos_token_ids; }
  void reset() override;
  const float* prefill(const int* tokens, int count) override;
  const float* decode(int token) override;
  bool can_verify() const override { return true; }
  const float* verify(const int* tokens, int count) override;
  void accept(int count) override;
  bool accepts_injection() const override { return true; }
  bool has_mtp() const override { return weights_->mtp.has_value(); }
  void follow_mtp(bool on) override;
  std::vector<int> mtp_draft(int token, int count, std::vector<float>* logits) override;
  int max_sequences() const override { return static_cast<int>(parked_.size()); }
  void select_sequence(int index) override;
  int sequence() const override { return selected_; }
  std::vector<int> decode_batch(const std::vector<BatchStep>& steps) override;
  // One pass for every prompt where they fit one prefill chunk together, hold
  // no image rows and every layer batches; otherwise in turn.
  const float* prefill_batch(const std::vector<BatchPrompt>& prompts) override;
  // Row i holds the logits of steps[i] of the last decode_batch.
  const float* batch_logits() const override { return batch_logits_.data(); }
  void park_workers() override;
  std::vector<int> caller_cpus() const override { return pool_.caller_cpus(); }

  // Attention keeps partial results per query row, head and block of
  // positions; one round of rows holds at most this many floats (64 MiB),
  // so a long prefill at a long context does not allocate gigabytes.
  static constexpr std::size_t kAttentionRoundFloats = std::size_t{1} << 24;
  // Passes of at least this many rows (prompts) run their per-row steps
  // (norms, residuals, rotation) over the pool, kRowGrain rows a chunk: one
  // thread alone took a tenth of a 4-thread prompt, on rows the other cores
  // had just written.
  static constexpr int kParallelRows = 16;
  static constexpr std::size_t kRowGrain = 8;
#if TOLVANE_TESTING
  // Replaces kAttentionRoundFloats when not 0.
  static inline std::size_t attention_round_floats_for_testing = 0;
  // 1: prompts' attention always takes whole rows of blocks per tile
  // (attend_tiles) where it can; -1: never; 0: where it pays.
  static inline int attention_tiles_for_testing = 0;
  // Called as each computation of a decode step's attention piece starts,
  // on whichever thread computes it.
  static inline std::function<void()> attention_piece_for_testing;
#endif

 private:
  class SequenceRollback;
  // Keys and values, one row of `width` numbers per position (every KV head
  // side by side), in single or half precision. Rows are allocated as the
  // context reaches them, up to `capacity`; a sliding layer's rows are
  // reused in turn (position % capacity).
  struct CacheLayer {
    int capacity = 0;
    int width = 0;
    int rows = 0;
    std::vector<float> keys;  // also the latent rows of latent attention
    std::vector<float> values;
    std::vector<_Float16> half_keys;
    std::vector<_Float16> half_values;
    std::vector<float> conv;       // linear attention: last kernel - 1 mixed rows
    std::vector<float> recurrent;  // linear attention: one dk x dv matrix per value head
  };

  // What one linear-attention layer consumed during a verify, so accept can
  // replay only the accepted tokens.
  struct LinearInputs {
    std::vector<float> conv_inputs;
    std::vector<float> mixed;
    std::vector<float> beta;
    std::vector<float> decay;
  };

  // What a sequence keeps while another one is selected.
  struct SequenceState {
    std::vector<CacheLayer> caches;
    int position = 0;
    int rotary_offset = 0;
    int verify_start = 0;
    int verify_count = 0;
    PromptInjection pending_injection;
    std::vector<float> mtp_hidden;
  };
  // One row of a batched pass: its sequence, position and rotary offset.
  struct BatchRow {
    int sequence = 0;
    int position = 0;
    int rotary_offset = 0;
  };
  // The row of `sequence`'s next token, selected or parked.
  BatchRow next_row(int sequence) const;

  void swap_selected(SequenceState& state);
  // Layers whose per-sequence state is only the key/value cache, with no
  // prediction head to feed: those can mix sequences in one pass.
  bool can_batch() const;
  // The pass of a decode step; the tokens of the rows marked greedy go to
  // `drawn`.
  void forward_batch(const std::vector<BatchStep>& steps, const std::vector<char>& greedy, std::vector<int>& drawn);
  // Runs the rows set in batch_rows_ (their tokens in `tokens`) through every
  // layer, the head's logits of the rows at `heads` (ascending) into
  // batch_logits_ in order, then moves each row's sequence on by one. With
  // `greedy` (a flag per head row), the greedy token of every flagged row
  // goes to `drawn`.
  void run_rows(const std::vector<int>& tokens, const std::vector<int>& heads, const std::vector<char>* greedy = nullptr,
                std::vector<int>* drawn = nullptr);
  // The cache of `layer` for row `row` of the pass (the selected sequence's
  // outside a batched pass).
  CacheLayer& row_cache(int row, int layer);
  void forward(const int* tokens, int n, bool want_logits);
  void embed_rows(const int* tokens, int n);
  void per_layer_inputs(const int* tokens, int n);
  void run_layer(const DecoderLayer& layer, int index, int position, int count);
  // With `make_normed`, the MLP's input rows are made inside its first
  // dispatch (see matmul_all); with `into_hidden`, down_proj's results are
  // also added to the hidden rows there, range by range (add_residual
  // without a norm).
  void dense_mlp(const DecoderLayer& layer, int index, int count, const RowsDone* make_normed = nullptr,
                 bool into_hidden = false);
  void experts(const DecoderLayer& layer, int count, const float* router_rows, const float* expert_rows);
  void dense_plus_experts(const DecoderLayer& layer, int count);
  void per_layer_input_step(const DecoderLayer& layer, int index, int count);
  void add_deepstack(int index, int position, int count);
  // `make_normed` and `into_hidden` as for dense_mlp, for the projections
  // and o_proj.
  void attention_block(const DecoderLayer& layer, int index, int position, int count,
                       const RowsDone* make_normed = nullptr, bool into_hidden = false);
  void latent_attention_block(const DecoderLayer& layer, int index, int position, int count);
  void latent_rotation(int position);
  void rotate_latent(float* part) const;
  void absorb_transposed(const DecoderLayer& layer, int count);
  void attend_latent(int layer, int position, int count);
  void per_head_products(const std::vector<Linear>& matrices, const float* in, int in_width, int count, float* out,
                         int out_width);
  void head_rotation(int rotated, const std::vector<double>& table, const int* axes_position);
  // The pairs head_rotation keeps, built into `out` without touching its cache.
  void build_rotation(int rotated, const std::vector<double>& table, const int* axes_position,
                      std::vector<PairRotation>& out) const;
  // Makes query row t ready to attend (and its keys and values stored).
  using RowReady = std::function<void(std::size_t t)>;
  // Attends `count` query rows of queries_: tokens position.. of the
  // selected sequence, or in a batched pass each row over its own sequence.
  // With `ready`, every row is first made ready inside the dispatch.
  void attend(int layer, int position, int count, bool sliding, const float* sinks, const RowReady* ready = nullptr);
  void store_kv(int layer, int position, const float* keys, const float* values, int row = 0);
  // Returns once no late computation of an attention job still reads the
  // caches of `cache_layer` (see ThreadPool::LatePieces): before they are
  // written, grown or freed.
  void settle_late_attention(int cache_layer);
  void grow_cache(CacheLayer& cache, int slot);
  template <typename Element>
  void attend_rows(int layer, int count, bool sliding, const float* sinks, int capacity, int cache_width,
                   const RowReady* ready);
  template <typename Element>
  void attend_round(int layer, int first_row, int count, int tile, int blocks, int end, bool sliding, const float* sinks,
                    int capacity, int cache_width, const RowReady* ready = nullptr);
  // A prompt's rows: each work item a tile of tokens and one KV head over
  // all its blocks, merged in place.
  template <typename Element>
  void attend_tiles(int layer, int count, int blocks, int end, bool sliding, const float* sinks, int capacity,
                    int cache_width);
  void add_residual(int rows, const std::vector<float>& norm);
  // add_residual without a norm for output rows [begin, end) of the branch
  // (of each of `rows` rows), as a product hands them over.
  RowsDone residual_ranges(int rows);
  // fn over rows [0, rows) in ranges: over the pool in kRowGrain chunks from
  // kParallelRows rows, on this thread below. For steps where each row
  // stands alone, so the split changes no result.
  void for_row_ranges(int rows, const std::function<void(std::size_t begin, std::size_t end)>& fn);
  void linear_attention_block(const DecoderLayer& layer, int index, int count);
  void linear_projections(const DecoderLayer& layer, int count);
  void recur(float* state, const float* mixed, const float* beta, const float* decay, std::size_t n, float* out);
  void save_linear_states();
  void rewind_linear_states(int accepted);
  void final_norm_rows(int n);
  const float* final_norm() const { return weights_->norm.empty() ? nullptr : weights_->norm.data(); }
  void embed_token(int token, float* row);
  void mtp_update(const int* tokens, int n, int p0);
  void mtp_input(int token, const float* hidden, float* out);

  std::shared_ptr<DecoderWeights> weights_;
  const DecoderConfig& config_;
  ThreadPool pool_;
  DecodeInputs decode_inputs_;
  int max_context_;
  int prefill_chunk_;
  bool kv_f16_;
  int position_ = 0;
  int rotary_offset_ = 0;
  PromptInjection injection_;
  InjectionPlan plan_;
  std::vector<CacheLayer> caches_;
  std::vector<double> local_freq_;
  std::vector<double> global_freq_;

  // Working rows.
  std::vector<float> hidden_;
  std::vector<float> normed_;
  std::vector<float> branch_;
  std::vector<float> queries_;
  std::vector<float> gates_;
  std::vector<float> keys_;
  std::vector<float> values_;
  std::vector<float> attention_;
  // Attention over blocks of positions: each block's running maximum, sum
  // and unnormalized output per query head, merged in block order.
  std::vector<float> block_max_;
  std::vector<float> block_sum_;
  std::vector<float> block_out_;
  // Each query row's position and key/value rows for the attention at hand.
  std::vector<int> attend_positions_;
  std::vector<const void*> attend_keys_;
  std::vector<const void*> attend_values_;
  // Per cache layer, the attention jobs that read it since it was last
  // written, whose pieces a thread that lost its core may still compute.
  std::vector<std::vector<ThreadPool::LatePieces>> late_attention_;
  std::vector<float> mlp_gate_;
  std::vector<float> mlp_up_;
  // A decode step's input of down_proj, prepared in the gate and up dispatch.
  PreparedInput down_input_;
  // A prompt's activated cells in down_proj's 8-bit form, made range by
  // range inside the gate and up products.
  Int8Inputs down_inputs_;
  std::vector<float> layer_inputs_;
  std::vector<float> layer_embedding_;
  std::vector<float> logits_;
  std::vector<float> verify_logits_;
  std::vector<float> final_rows_;
  std::vector<float> mixed_;
  std::vector<float> z_;
  std::vector<float> beta_;
  std::vector<float> decay_;
  std::vector<float> fused_;
  std::vector<float> conv_window_;
  std::vector<float> mtp_hidden_;
  std::vector<float> mtp_pairs_;
  std::vector<float> mtp_rows_;
  std::vector<float> mtp_logits_;
  // Latent attention: compressed queries (n x q_lora_rank) and keys
  // (n x (kv_lora_rank + qk_rope_head_dim)), queries absorbed into the
  // compressed space (n x heads x that width), the attention result there
  // (n x heads x kv_lora_rank), and each head's rows gathered so one
  // product per head serves every token.
  struct LatentRows {
    std::vector<float> compressed_queries;
    std::vector<float> compressed_keys;
    std::vector<float> absorbed;
    std::vector<float> latent_out;
    std::vector<float> gather_in;
    std::vector<float> gather_out;
  };
  LatentRows latent_;
  std::vector<PairRotation> rotation_;  // the rotary pairs of the position at hand
  std::vector<std::vector<PairRotation>> row_rotations_;  // a batched step's, per row
  // The last rotations head_rotation built and what they were built for:
  // every layer of a decode step rotates at the same position (each row of a
  // batched step at its own), and the cosines and sines cost more than the
  // rotation itself.
  struct HeadRotationKey {
    int rotated = -1;
    const std::vector<double>* table = nullptr;
    int axes[3] = {0, 0, 0};
    bool operator==(const HeadRotationKey&) const = default;
  };
  struct HeadRotation {
    HeadRotationKey key;
    std::vector<PairRotation> pairs;
  };
  // As many as the rows of a batched step may take.
  std::array<HeadRotation, 8> head_rotations_;
  std::size_t next_head_rotation_ = 0;
  ExpertsBlock experts_;
  std::vector<float> dense_rows_;   // normed dense output beside the experts
  std::vector<float> router_rows_;  // router input beside the dense MLP

  int verify_start_ = 0;
  int verify_count_ = 0;
  bool verifying_ = false;
  std::vector<std::vector<float>> saved_conv_;
  std::vector<std::vector<float>> saved_recurrent_;
  std::vector<LinearInputs> linear_inputs_;
  bool following_mtp_ = false;

  std::vector<SequenceState> parked_;  // one per sequence; the selected one's is empty
  int selected_ = 0;
  std::vector<BatchRow> batch_rows_;  // non-empty only during a batched pass
  std::vector<float> batch_logits_;
};

}  // namespace nerrin::cpu_detail
