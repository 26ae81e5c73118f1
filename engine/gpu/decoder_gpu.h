#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_matrix.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/load_options.h"
#include "engine/model_api/injection_plan.h"
#include "engine/model_api/model.h"

namespace nerrin::gpu {

// The GPU decoder (grouped-query, latent or Gated DeltaNet attention with optional
// sliding windows, soft caps, sinks, biases, query/key/value norms, caches
// shared between layers and sandwich norms; gated MLP or routed experts with
// optional shared experts or beside a dense MLP; per-layer inputs and layer
// scalars): every layer runs as compute dispatches over device
// buffers, one command buffer per forward pass. Up to max_sequences token
// sequences, each with its own caches and states; the key/value cache is kept
// in f32.
class DecoderGpu final : public Model {
 public:
  DecoderGpu(std::unique_ptr<GpuDevice> device, std::shared_ptr<DecoderWeights> weights, const LoadOptions& options);

  const char* backend() const override { return "metal"; }
  const char* architecture() const override { return config_.architecture.c_str(); }
  int vocab_size() const override { return config_.vocab_size; }
  int max_context() const override { return max_context_; }
  int position() const override { return position_; }
  std::int64_t weight_bytes() const override { return weights_->matrix_bytes(); }
  std::string device() const override { return device_->name(); }
  const std::vector<std::int32_t>& eos_token_ids() const override { return config_.eos_token_ids; }
  void reset() override;
  int max_sequences() const override { return static_cast<int>(parked_.size()); }
  void select_sequence(int index) override;
  int sequence() const override { return selected_; }
  // Steps each sequence in turn; row i of batch_logits holds steps[i]'s logits.
  std::vector<int> decode_batch(const std::vector<BatchStep>& steps) override;
  const float* batch_logits() const override { return batch_logits_.data(); }
  const float* prefill(const int* tokens, int count) override;
  const float* decode(int token) override;
  bool accepts_injection() const override { return true; }
  bool can_verify() const override { return true; }
  const float* verify(const int* tokens, int count) override;
  void accept(int count) override;
  bool has_mtp() const override { return weights_->mtp.has_value(); }
  void follow_mtp(bool on) override;
  std::vector<int> mtp_draft(int token, int count, std::vector<float>* logits) override;

 private:
  struct Layer {
    GpuLinear q, k, v, o, gate, up, down;
    GpuLinear attention_gate;  // the output gate's own projection, where the model has one
    Buffer input_norm, post_attention_norm, pre_mlp_norm, post_mlp_norm, q_norm, k_norm;
    Buffer q_bias, k_bias, v_bias, o_bias, sinks;
    // Routed experts: the router, the experts' matrices stacked one after
    // another, and the shared experts.
    GpuLinear router, expert_gate, expert_up, expert_down, shared_gate, shared_up, shared_down, shared_expert_gate;
    // Latent attention: the query and key compressions and their norms, the
    // up-projection (or its per-head halves), and the rotary attention factor.
    GpuLinear q_a, kv_a, kv_b, embed_q, unembed;
    Buffer q_a_norm, kv_a_norm;
    double rotary_scale = 1.0;
    // Gated DeltaNet: the input projections (separate or fused), the
    // convolution taps, decay rates, time-step biases and output norm; the
    // convolution history and the delta-rule state of the sequence.
    GpuLinear in_qkv, in_z, in_b, in_a, in_qkvz, in_ba;
    Buffer conv_taps, rates, dt_bias, linear_norm, conv_state, delta_state;
    // What a verify started from and what it fed the layer (raw stream,
    // convolved stream, strengths, decays), so accept can replay a prefix.
    Buffer saved_conv, saved_state, record_inputs, record_mixed, record_beta, record_decay;
    Buffer router_bias, correction, expert_scale, expert_gate_bias, expert_up_bias, expert_down_bias;
    // Experts beside a dense MLP: the dense output's norm, the router's input
    // norm, and the experts' input and output norms.
    Buffer dense_norm, router_scale, experts_in_norm, experts_out_norm;
    // Per-layer inputs: the gate over the residual stream, the projection
    // back and its norm; and the scalar the layer's output stream is multiplied by.
    GpuLinear per_layer_gate, per_layer_projection;
    Buffer per_layer_norm;
    float scalar = 1.0f;
    Buffer keys, values;  // the cache: capacity rows of kv_heads x head_dim (latent: keys only, rank + rope)
    int capacity = 0;
    std::vector<std::int32_t> pairs;  // rotary pair indices (i0, i1)
    std::vector<double> freqs;        // and each pair's frequency
    std::vector<int> axes;            // and the position axis it turns by
    Buffer pair_buffer;
  };

  // What a sequence keeps while another one is selected: its position and,
  // per layer, its key and value caches, convolution history and delta-rule
  // state (four buffers a layer, empty where the layer has none).
  struct Parked {
    int position = 0;
    int rotary_offset = 0;
    std::vector<Buffer> state;
  };
  void swap_selected(Parked& parked);
  // A batched step: one row per sequence, each at its own position, through
  // every layer in one pass; the layers' products take all rows at once.
  struct BatchRow {
    int sequence, position, rotary_offset;
  };
  bool can_batch() const;
  void forward_batch(const std::vector<BatchStep>& steps);
  // The rows of a pass in runs that share one sequence's caches and states:
  // the whole pass, or in a batched step each row alone.
  struct Run {
    std::uint32_t row, rows, position;
    int sequence;
  };
  std::vector<Run> runs(int n) const;
  // Sequence s's buffer of a layer: its keys (0), values (1), convolution
  // history (2) or delta-rule state (3).
  const Buffer& state_of(int sequence, int layer, int kind) const;
  // A parked sequence with fresh, zeroed buffers shaped like the selected one's.
  Parked fresh_sequence();

  GpuLinear upload(const Linear& linear) { return matrices_.upload(linear); }
  Buffer vector_buffer(const std::vector<float>& values);
  // Which rows of a pass become logits: none, the last (into logits_) or
  // all (into verify_logits_).
  enum class Logits { none, last, all };
  void forward(const int* tokens, int n, Logits logits);
  void set_angles(int index, int first, int n);
  std::uint64_t linear_channels() const {
    return 2 * static_cast<std::uint64_t>(config_.linear_num_key_heads) * config_.linear_key_head_dim +
           static_cast<std::uint64_t>(config_.linear_num_value_heads) * config_.linear_value_head_dim;
  }
  void delta_rule(const Buffer& state, const Buffer& mixed, const Buffer& beta, const Buffer& decay, int n,
                  std::uint32_t row = 0);
  // Speculation: the linear-attention states saved before a verify, put back
  // (and replayed over the first `kept` verified rows) by accept.
  void save_linear_states();
  void restore_linear_states(int kept);
  // The MTP head: its input rows (embedded tokens beside normed hidden rows)
  // and the step that keeps its cache in step with each pass.
  void mtp_input(const Buffer& hidden, std::uint32_t hidden_row, int rows);
  void follow_step(const int* tokens, int n);
  void run_layer(int index, int n);
  // Per-layer inputs: the token ids their embedding reads (checked before a
  // pass records), each row's inputs for every layer, and one layer's step.
  void set_layer_tokens(const int* tokens, int n);
  void per_layer_inputs(int n);
  void per_layer_input_step(int index, int n);
  // The experts of a layer that also has a dense MLP (its output in branch_).
  void dense_plus_experts(const Layer& l, int n);
  void scale(const Buffer& a, float factor, std::uint32_t count);
  // Puts the image rows of the prefill being run over their rows of hidden_.
  void place_injected_rows(int n);
  // Each row's last visible position when the pass holds image blocks seen
  // both ways (sets limited_pass_), and the image rows' deepstack additions
  // after a layer.
  void set_limits(int n);
  // The rows from `buffer` (injected rows' order, from row `first_row`) over
  // or onto the image rows of this pass in hidden_.
  void image_rows_into_hidden(const Buffer& buffer, std::uint32_t first_row, int n, bool add);
  void add_deepstack_rows(int index, int n);
  void upload_experts(const DecoderLayer& src, Layer& l);
  void upload_latent(const DecoderLayer& src, Layer& l);
  void upload_linear(const DecoderLayer& src, Layer& l);
  void clear_linear_states();
  void run_linear_attention(int index, int n);
  // a *= sigmoid(b) (kind 0) or silu(b) (kind 1) over count floats.
  void gate_rows(const Buffer& a, const Buffer& b, std::uint32_t count, std::uint32_t kind);
  void set_latent_cache(Layer& l, const std::vector<double>& table);
  // What a cache buffer too large for the device is called in its refusal.
  std::string cache_subject() const;
  // The attention block of a layer from normed_ into branch_.
  void run_attention(int index, int n);
  void run_latent_attention(int index, int n);
  // Moves (or with `add`, adds) parts of rows between layouts.
  void copy_rows(const Buffer& src, std::uint32_t src_stride, std::uint32_t src_offset, const Buffer& dst,
                 std::uint32_t dst_stride, std::uint32_t dst_offset, std::uint32_t dst_row, std::uint32_t width,
                 std::uint32_t rows, bool add = false);
  // The feed-forward block of an expert layer from normed_ into branch_,
  // routed by router_rows.
  void run_experts(const Layer& l, const Buffer& router_rows, int n);
  // The experts' products over pairs grouped by expert (expert_order_ and
  // expert_tiles_, see the matmul_tiles kernel).
  void tiled(const GpuLinear& w, const Buffer& x, int pairs, bool per_token, const Buffer& bias, const Buffer& y);
  // Per-pair products of stacked matrices, the matrix of pair p being entry
  // p of ids (see the matmul_gather kernel); strides of 0 mean packed rows.
  void gather(const GpuLinear& w, const Buffer& x, const Buffer& ids, int pairs, bool per_token, const Buffer& bias,
              const Buffer& y, std::uint32_t x_stride, std::uint32_t y_stride);
  void matmul(const GpuLinear& w, const Buffer& x, int n, const Buffer& y) { matrices_.matmul(w, x, n, y); }
  void rms_rows(const Buffer& x, const Buffer& weight, const Buffer& y, int rows, int d, float eps);
  void rms_rows(const Buffer& x, const Buffer& weight, const Buffer& y, int rows, int d, float eps, float offset,
                std::uint32_t stride);
  void add(const Buffer& a, const Buffer& b, std::uint32_t count, std::uint32_t period);
  // gate = act(gate, up) over count values, with the model's activation.
  void glu(const Buffer& gate, const Buffer& up, std::uint32_t count) { glu(gate, up, count, config_.activation); }
  void glu(const Buffer& gate, const Buffer& up, std::uint32_t count, Activation kind);
  // The final logit soft cap over rows of logits, when the model has one.
  void soft_cap(const Buffer& logits, int rows);
  void residual(const Buffer& norm, int n);
  void elementwise(const Kernel& kernel, const Buffer& a, const Buffer* b, const void* push, std::size_t bytes,
                   std::uint32_t count);
  template <typename Push>
  void elementwise(TypedKernel<Push> kernel, const Buffer& a, const Buffer* b, const std::type_identity_t<Push>& push,
                   std::uint32_t count) {
    elementwise(kernel.kernel, a, b, &push, sizeof(Push), count);
  }

  std::unique_ptr<GpuDevice> device_;
  std::shared_ptr<DecoderWeights> weights_;
  const DecoderConfig& config_;
  int max_context_;
  int prefill_chunk_;
  int grouped_min_tokens_;  // passes of this many tokens run the experts in tiles
  int gdn_chunk_min_rows_;  // and the delta rule in chunks
  int position_ = 0;
  int rotary_offset_ = 0;  // how far positions after earlier images turn beyond their index
  int pass_position_ = 0;  // the first position of the rows being encoded
  int verify_start_ = 0;
  int verify_count_ = 0;  // rows of the last verify until accept settles it
  bool verifying_ = false;
  bool following_mtp_ = false;
  GpuMatrices matrices_;
  std::vector<Layer> layers_;
  GpuLinear embed_;
  GpuLinear lm_head_;
  Buffer final_norm_;
  std::size_t most_pairs_ = 0;  // rotary pairs of the layer with the most; sizes each layer's angle slice
  // Working rows for up to prefill_chunk tokens.
  Buffer tokens_, angles_, hidden_, normed_, branch_, queries_, keys_, values_, attention_, gate_, up_;
  Buffer logits_;
  std::vector<Parked> parked_;  // one per sequence; the selected one's is empty
  int selected_ = 0;
  std::vector<float> batch_logits_;
  std::vector<BatchRow> batch_rows_;  // the rows of the batched step being run
  // The image rows of the prefill being run and where they go.
  InjectionPlan plan_;
  Buffer injected_;
  Buffer deepstack_;  // per layer, rows shaped like injected_
  int deepstack_layers_ = 0;
  std::uint32_t injected_count_ = 0;  // image rows of the prefill being run
  Buffer limits_;
  bool limited_pass_ = false;
  Buffer verify_logits_;  // rows of the largest verify so far
  int verify_rows_ = 0;
  // The MTP head: its input projection and norms; the final-normed rows of
  // the last pass after row 0 (the last position before it); its input and
  // projected rows; the tokens it embeds; the last draft step's normed row.
  GpuLinear mtp_fc_;
  Buffer mtp_embed_norm_, mtp_hidden_norm_, mtp_final_norm_;
  Buffer mtp_hidden_, mtp_rows_, mtp_concat_, mtp_tokens_, mtp_last_;
  // Expert layers: router logits, each (token, slot) pair's expert and
  // weight, its activations and output, and the shared experts' rows.
  // Latent attention: compressed queries and keys, queries moved into the
  // latent space, the attention mix, each head's values, and each pair's head.
  Buffer compressed_queries_, compressed_, absorbed_, latent_out_, head_values_, head_of_row_;
  // The attention output gate: each head's query and gate rows, then the gates.
  Buffer query_gates_, gates_;
  // Gated DeltaNet: the mixed stream, output gate, write strengths, decays and
  // the rule's output; the fused projections' rows.
  Buffer mixed_, z_, beta_, decay_, linear_out_, fused_, fused_gates_;
  bool any_fused_ = false;
  // Per-layer inputs: the embedding and projection, the projection's norm,
  // the ids the embedding reads, each row's inputs for every layer and the
  // embedded part of them. Experts beside a dense MLP: the normed dense rows
  // and the router's input rows.
  GpuLinear layer_embed_, layer_projection_;
  Buffer layer_projection_norm_, layer_tokens_, layer_inputs_, layer_embedding_;
  Buffer dense_rows_, router_rows_;
  Buffer expert_order_, expert_tiles_;  // pairs listed expert by expert, and their tiles
  Buffer router_logits_, expert_ids_, expert_weights_, expert_gate_, expert_up_, expert_out_, shared_out_, shared_gate_out_;
};

}  // namespace nerrin::gpu
