/*
 * Runs a decoder model's forward passes on the GPU. The constructor uploads the weights and sizes
 * the scratch buffers for one chunk of rows; prefill splits a prompt into chunks and decode passes
 * a single token, both through forward. There the rows of hidden_ are normed into normed_, a
 * layer's attention or MLP leaves its result in branch_, and residual adds that back to hidden_
 * before the next half-layer starts. Layers share the scratch buffers, so the order of dispatches
 * matters, while the key/value caches and the linear-attention states carry a sequence from pass
 * to pass. position_ says how many tokens of the current sequence those caches cover.
 */
#include "engine/gpu/decoder_gpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/error.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/kernel_library.h"
#include "engine/model/kv_cache_precision.h"

namespace nerrin::gpu {
namespace {

// Workgroups along x in one dispatch row; larger counts spill into y or z.
constexpr std::uint32_t kSpan = 32768;

// Rounds up, so a partly filled last group still runs: 65 items in groups of 64 give 2, and 0
// items give 0. The count is taken in 64 bits so that adding size - 1 cannot wrap for a 32-bit
// count. size must not be 0.
std::uint32_t groups_of(std::uint64_t items, std::uint32_t size) {
  return static_cast<std::uint32_t>((items + size - 1) / size);
}

}  // namespace

// Works in three steps: refuse what cannot run, upload layer by layer while noting the widest
// query, key/value and MLP rows, then allocate scratch from those maxima. The scratch therefore
// has to come after the layer loop. A throw at any step leaves no decoder behind.
DecoderGpu::DecoderGpu(std::unique_ptr<GpuDevice> device, std::shared_ptr<DecoderWeights> weights,
                       const LoadOptions& options)
    : device_(std::move(device)),
      weights_(std::move(weights)),
      config_(weights_->config),
      max_context_(options.max_context),
      prefill_chunk_(std::max(options.prefill_chunk, 1)),
      grouped_min_tokens_(options.tuning.moe_grouped_min_tokens),
      gdn_chunk_min_rows_(options.tuning.gdn_chunk_min_rows),
      matrices_(*device_) {
  // The options and the model are checked before the uploads below, so an unusable setup fails
  // without first moving its weights to the device.
  if (max_context_ < 1) fail("nerrin: max_context must be positive");
  if (options.max_sequences < 1) fail("nerrin: metal: max_sequences must be at least 1");
  // The cache buffers below are sized with sizeof(float), so a request for half-precision rows is
  // refused rather than quietly widened.
  if (kv_cache_f16(options, config_, false)) fail("nerrin: metal: the GPU decoder keeps its key/value cache in f32");
  if (const std::string gap = gpu_decoder_gap(config_); !gap.empty())
    fail("nerrin: metal: " + config_.architecture + ": the GPU decoder does not run " + gap + " yet; use --backend cpu");

  const int h = config_.hidden_size;
  const std::uint64_t chunk = static_cast<std::uint64_t>(prefill_chunk_);
  // Widest rows over all layers. Layers run one after another and reuse the same scratch, so one
  // set of buffers of the largest width serves them all.
  std::uint64_t q_width = 0, kv_width = 0, ffn = 0;
  const bool latent = config_.kv_lora_rank > 0;
  // Sliding-window layers take their rotary frequencies from the first table, the other attention
  // layers from the second; latent attention uses the second as well.
  const std::vector<double> local = config_.rope_inv_freq(true);
  const std::vector<double> global = config_.rope_inv_freq(false);
  // The MTP head's layer, when the checkpoint has one, follows the model's.
  const int layer_count = config_.num_hidden_layers + (weights_->mtp ? 1 : 0);
  // The vector gets its full size here and is not grown in the loop. With 32 model layers, an MTP
  // layer sits at index 32, and tests of the form i < num_hidden_layers tell it apart.
  layers_.resize(static_cast<std::size_t>(layer_count));
  for (int i = 0; i < layer_count; ++i) {
    const DecoderLayer& src = i < config_.num_hidden_layers ? weights_->layers[i] : weights_->mtp->layer;
    Layer& l = layers_[i];
    // A linear-attention layer has its own input projections and keeps running states instead of a
    // key/value cache; its output projection still lands in l.o.
    if (config_.is_linear(i)) {
      upload_linear(src, l);
    } else {
      l.q = upload(src.q_proj);
      l.o = upload(src.o_proj);
      if (latent) {
        upload_latent(src, l);
      } else if (config_.kv_source_of(i) == i) {
        // A layer that reads another's cache projects no keys or values;
        // one whose keys are its values projects only the keys.
        l.k = upload(src.k_proj);
        if (!config_.is_k_eq_v(i)) l.v = upload(src.v_proj);
      }
      if (config_.attn_gate_proj) l.attention_gate = upload(src.attn_gate_proj);
    }
    // gate_ and up_ hold the dense MLP's rows, or the shared expert's in an expert layer that has
    // no dense MLP, so the width counted here follows the same choice.
    const bool dense = !config_.is_expert(i) || config_.dense_mlp_with_experts;
    ffn = std::max<std::uint64_t>(ffn, static_cast<std::uint64_t>(dense ? config_.intermediate_size_of(i)
                                                                        : config_.shared_expert_intermediate_size));
    if (config_.is_expert(i)) upload_experts(src, l);
    if (dense) {
      l.gate = upload(src.gate_proj);
      l.up = upload(src.up_proj);
      l.down = upload(src.down_proj);
    }
    if (config_.is_expert(i) && config_.dense_mlp_with_experts) {
      l.dense_norm = vector_buffer(src.post_mlp_norm_1);
      l.router_scale = vector_buffer(src.router_scale);
      l.experts_in_norm = vector_buffer(src.pre_mlp_norm_2);
      l.experts_out_norm = vector_buffer(src.post_mlp_norm_2);
    }
    // The MTP layer gets no per-layer input; run_layer repeats this bound before it uses these
    // weights.
    if (config_.per_layer_input_size > 0 && i < config_.num_hidden_layers) {
      l.per_layer_gate = upload(src.per_layer_input_gate);
      l.per_layer_projection = upload(src.per_layer_projection);
      l.per_layer_norm = vector_buffer(src.post_per_layer_input_norm);
    }
    l.scalar = src.layer_scalar;
    // vector_buffer gives an empty buffer for a weight the model lacks. rms_rows recognises that
    // by the null handle and norms without a weight, so none of these needs a condition here.
    l.input_norm = vector_buffer(src.input_norm);
    l.post_attention_norm = vector_buffer(src.post_attention_norm);
    l.pre_mlp_norm = vector_buffer(src.pre_mlp_norm);
    l.post_mlp_norm = vector_buffer(src.post_mlp_norm);
    l.q_norm = vector_buffer(src.q_norm);
    l.k_norm = vector_buffer(src.k_norm);
    if (config_.attention_bias) {
      l.q_bias = vector_buffer(src.q_bias);
      l.k_bias = vector_buffer(src.k_bias);
      l.v_bias = vector_buffer(src.v_bias);
    }
    if (config_.o_proj_bias) l.o_bias = vector_buffer(src.o_bias);
    if (config_.attention_sinks) l.sinks = vector_buffer(src.sinks);

    const int d = config_.head_dim_of(i);
    // Linear layers end here: they use neither the query and key/value scratch nor rotary pairs.
    // Their freqs stay empty, which makes set_angles write nothing for them.
    if (config_.is_linear(i)) continue;
    q_width = std::max<std::uint64_t>(q_width, static_cast<std::uint64_t>(config_.num_attention_heads) * d);
    if (latent) {
      // Latent layers set up their own cache and pairs and do not raise kv_width, since their
      // compressed rows go through compressed_ instead of keys_ and values_.
      set_latent_cache(l, global);
      continue;
    }
    const std::uint64_t width = static_cast<std::uint64_t>(config_.kv_heads_of(i)) * d;
    if (config_.kv_source_of(i) == i) {
      l.capacity = max_context_;
      // A pass stores its rows before it attends, so the cache must hold the window of the first
      // row and the whole chunk at once. With a window of 4 and chunks of 3 that is 6 rows: in a
      // pass over positions 10 to 12, row 10 looks back to 7 while row 12 is already stored. A
      // short context caps it.
      if (config_.is_sliding(i)) l.capacity = std::min(max_context_, config_.sliding_window + prefill_chunk_ - 1);
      l.keys = device_->bound_buffer(width * l.capacity * sizeof(float), cache_subject());
      l.values = device_->bound_buffer(width * l.capacity * sizeof(float), cache_subject());
    }

    // The rotary pairs, as the CPU decoder forms them: the first `rotated`
    // values of a head, pairs with a zero frequency left alone.
    const int rotated = config_.rotary_dim >= 1 ? config_.rotary_dim : d;
    const std::vector<double>& table = config_.is_sliding(i) ? local : global;
    if (rotated >= 2) {
      // An odd rotated width leaves its last value unrotated, and a frequency table shorter than
      // half limits the number of pairs.
      const int half = rotated / 2;
      const int pairs = std::min<int>(half, static_cast<int>(table.size()));
      for (int j = 0; j < pairs; ++j) {
        if (table[j] == 0.0) continue;
        // Two layouts of a pair. For a head of 8 rotated values, the even-odd form turns (0,1),
        // (2,3), (4,5), (6,7); the other turns (0,4), (1,5), (2,6), (3,7). Two entries go into
        // pairs for each one in freqs and axes, and the three lists must stay in step.
        l.pairs.push_back(config_.rope_even_odd ? 2 * j : j);
        l.pairs.push_back(config_.rope_even_odd ? 2 * j + 1 : j + half);
        l.freqs.push_back(table[j]);
        // Says which of a position's three grid coordinates turns this pair. Pairs beyond the
        // configured axes use the first; the choice only matters for rows on an image grid.
        l.axes.push_back(j < static_cast<int>(config_.mrope_axes.size()) ? config_.mrope_axes[j] : 0);
      }
    }
    l.pair_buffer = device_->shared_buffer(l.pairs.size() * sizeof(std::int32_t));
    // A layer without rotation has no pairs (and memcpy takes no null source).
    if (!l.pairs.empty()) std::memcpy(l.pair_buffer.mapped(), l.pairs.data(), l.pairs.size() * sizeof(std::int32_t));

    kv_width = std::max(kv_width, width);
  }
  embed_ = upload(weights_->embed_tokens);
  lm_head_ = upload(weights_->lm_head);
  final_norm_ = vector_buffer(weights_->norm);

  // Every layer may have experts and no shared ones, or latent attention.
  ffn = std::max<std::uint64_t>({ffn, 1, static_cast<std::uint64_t>(config_.per_layer_input_size)});
  kv_width = std::max<std::uint64_t>(kv_width, 1);
  // The largest pair count over the layers becomes the fixed stride of angles_, so a layer's block
  // can be found from its index alone.
  for (const Layer& l : layers_) most_pairs_ = std::max(most_pairs_, l.freqs.size());
  // Shared buffers are the ones this class fills or reads through a mapping, such as token ids,
  // limits, angles and logits. Private ones are touched by kernels, or filled once through an
  // upload.
  tokens_ = device_->shared_buffer(chunk * sizeof(std::int32_t));
  limits_ = device_->shared_buffer(chunk * sizeof(std::int32_t));
  // One block per layer of chunk * most_pairs_ cosine and sine pairs. The blocks must not overlap
  // because the angles of all layers are written before the pass starts. With chunks of 512 rows
  // and 32 pairs, layer 2 starts at pair 2 * 512 * 32 = 32768.
  angles_ = device_->shared_buffer(layers_.size() * chunk * most_pairs_ * 2 * sizeof(float));
  hidden_ = device_->private_buffer(chunk * h * sizeof(float));
  normed_ = device_->private_buffer(chunk * h * sizeof(float));
  branch_ = device_->private_buffer(chunk * h * sizeof(float));
  queries_ = device_->private_buffer(chunk * q_width * sizeof(float));
  attention_ = device_->private_buffer(chunk * q_width * sizeof(float));
  keys_ = device_->private_buffer(chunk * kv_width * sizeof(float));
  values_ = device_->private_buffer(chunk * kv_width * sizeof(float));
  if (config_.attn_output_gate) {
    // Needed only when one projection yields queries and gates together: its rows are twice as
    // wide and run_attention splits them into queries_ and gates_. With a separate gate
    // projection, gates_ is written directly.
    if (!config_.attn_gate_proj) query_gates_ = device_->private_buffer(chunk * 2 * q_width * sizeof(float));
    gates_ = device_->private_buffer(chunk * q_width * sizeof(float));
  }
  // A non-empty convolution history marks a linear layer, so models without one skip these
  // buffers.
  if (std::any_of(layers_.begin(), layers_.end(), [](const Layer& l) { return l.conv_state.size() > 0; })) {
    const auto key_width = static_cast<std::uint64_t>(config_.linear_num_key_heads) * config_.linear_key_head_dim;
    const auto value_width = static_cast<std::uint64_t>(config_.linear_num_value_heads) * config_.linear_value_head_dim;
    const auto value_heads = static_cast<std::uint64_t>(config_.linear_num_value_heads);
    // A row holds the queries, the keys and the values of one token, hence twice the key width
    // plus the value width.
    mixed_ = device_->private_buffer(chunk * (2 * key_width + value_width) * sizeof(float));
    z_ = device_->private_buffer(chunk * value_width * sizeof(float));
    beta_ = device_->private_buffer(chunk * value_heads * sizeof(float));
    decay_ = device_->private_buffer(chunk * value_heads * sizeof(float));
    linear_out_ = device_->private_buffer(chunk * value_width * sizeof(float));
    // Set by upload_linear during the layer loop. The fused row also carries the output gate,
    // which is as wide as the values, so it has one value width more than mixed_.
    if (any_fused_) {
      fused_ = device_->private_buffer(chunk * (2 * key_width + 2 * value_width) * sizeof(float));
      fused_gates_ = device_->private_buffer(chunk * 2 * value_heads * sizeof(float));
    }
    // The states are read by the first pass before anything has written them, so they have to
    // start as zeros.
    clear_linear_states();
  }
  if (weights_->mtp) {
    const DecoderWeights::Mtp& head = *weights_->mtp;
    mtp_fc_ = upload(head.fc);
    mtp_embed_norm_ = vector_buffer(head.pre_fc_norm_embedding);
    mtp_hidden_norm_ = vector_buffer(head.pre_fc_norm_hidden);
    mtp_final_norm_ = vector_buffer(head.norm);
    mtp_hidden_ = device_->private_buffer((chunk + 1) * h * sizeof(float));
    mtp_rows_ = device_->private_buffer(chunk * h * sizeof(float));
    mtp_concat_ = device_->private_buffer(chunk * 2 * h * sizeof(float));
    mtp_tokens_ = device_->shared_buffer(chunk * sizeof(std::int32_t));
    mtp_last_ = device_->private_buffer(h * sizeof(float));
  }
  if (latent) {
    const int heads = config_.num_attention_heads;
    const auto width = static_cast<std::uint64_t>(config_.kv_lora_rank + config_.qk_rope_head_dim);
    // Each (token, head) pair is one workgroup row of the dispatches in run_latent_attention. A
    // chunk of 512 with 128 heads makes 65536 pairs and is refused; 511 would fit.
    if (chunk * heads > 65535) fail("nerrin: metal: prefill_chunk times attention heads exceeds 65535");
    if (config_.q_lora_rank > 0) compressed_queries_ = device_->private_buffer(chunk * config_.q_lora_rank * sizeof(float));
    compressed_ = device_->private_buffer(chunk * width * sizeof(float));
    // One row for each token and head, holding the query moved into the compressed space followed
    // by its rotary part, so that it lines up with a cache row.
    absorbed_ = device_->private_buffer(chunk * heads * width * sizeof(float));
    latent_out_ = device_->private_buffer(chunk * heads * config_.kv_lora_rank * sizeof(float));
    head_values_ = device_->private_buffer(chunk * heads * config_.v_head_dim * sizeof(float));
    // Each (token, head) pair's head, for the per-head products.
    head_of_row_ = device_->shared_buffer(chunk * heads * sizeof(std::int32_t));
    // With 3 heads the list reads 0, 1, 2, 0, 1, 2 and so on. It does not depend on the pass, so
    // it is filled once; a pass of n tokens uses the first n * heads entries.
    for (std::uint64_t p = 0; p < chunk * heads; ++p)
      head_of_row_.as<std::int32_t>()[p] = static_cast<std::int32_t>(p % static_cast<std::uint64_t>(heads));
  }
  if (config_.per_layer_input_size > 0) {
    const auto width = static_cast<std::uint64_t>(config_.num_hidden_layers) * config_.per_layer_input_size;
    layer_embed_ = upload(weights_->embed_tokens_per_layer);
    layer_projection_ = upload(weights_->per_layer_model_projection);
    layer_projection_norm_ = vector_buffer(weights_->per_layer_projection_norm);
    layer_tokens_ = device_->shared_buffer(chunk * sizeof(std::int32_t));
    layer_inputs_ = device_->private_buffer(chunk * width * sizeof(float));
    layer_embedding_ = device_->private_buffer(chunk * width * sizeof(float));
  }
  if (config_.dense_mlp_with_experts && config_.num_experts > 0) {
    dense_rows_ = device_->private_buffer(chunk * h * sizeof(float));
    router_rows_ = device_->private_buffer(chunk * h * sizeof(float));
  }
  gate_ = device_->private_buffer(chunk * ffn * sizeof(float));
  up_ = device_->private_buffer(chunk * ffn * sizeof(float));
  // Room for a single row. prefill and decode return a pointer into this mapping, so a later pass
  // overwrites what the caller was given.
  logits_ = device_->shared_buffer(static_cast<std::uint64_t>(config_.vocab_size) * sizeof(float));
  if (config_.num_experts > 0) {
    // Pairs are workgroup rows of the expert products, which a dispatch
    // counts up to 65535.
    const std::uint64_t pairs = chunk * static_cast<std::uint64_t>(config_.num_experts_per_tok);
    if (pairs > 65535) fail("nerrin: metal: prefill_chunk times experts per token exceeds 65535");
    const auto width = static_cast<std::uint64_t>(config_.moe_intermediate_size);
    router_logits_ = device_->private_buffer(chunk * config_.num_experts * sizeof(float));
    expert_ids_ = device_->shared_buffer(pairs * sizeof(std::int32_t));
    expert_order_ = device_->private_buffer(pairs * sizeof(std::int32_t));
    // Entries of four integers, sized for the worst case: an expert with c pairs needs at most c /
    // 32 + 1 tiles. For 8 experts and 64 pairs that is 8 + 2 tiles plus one further entry, 11 in
    // all.
    expert_tiles_ = device_->private_buffer((1 + config_.num_experts + (pairs + 31) / 32) * 4 * sizeof(std::int32_t));
    expert_weights_ = device_->private_buffer(pairs * sizeof(float));
    expert_gate_ = device_->private_buffer(pairs * width * sizeof(float));
    expert_up_ = device_->private_buffer(pairs * width * sizeof(float));
    expert_out_ = device_->private_buffer(pairs * h * sizeof(float));
    if (config_.shared_expert_intermediate_size > 0) shared_out_ = device_->private_buffer(chunk * h * sizeof(float));
    if (config_.shared_expert_gate) shared_gate_out_ = device_->private_buffer(chunk * sizeof(float));
  }
  std::memset(logits_.mapped(), 0, logits_.size());
  // Four state slots per layer, in the order state_of is asked for them: keys, values, convolution
  // history, delta-rule state. The slots of the first sequence start empty here; the other
  // sequences come from fresh_sequence.
  parked_.resize(1);
  parked_[0].state.resize(4 * layers_.size());
  for (int s = 1; s < options.max_sequences; ++s) parked_.push_back(fresh_sequence());
}

// The experts of one projection go up as a single stack, so that a kernel can pick a matrix by
// expert id inside one dispatch. Biases, corrections and scales the model lacks become empty
// buffers, which run_experts turns into zero flags.
void DecoderGpu::upload_experts(const DecoderLayer& src, Layer& l) {
  l.router = upload(src.router);
  l.expert_gate = matrices_.upload_stacked(src.expert_gate);
  l.expert_up = matrices_.upload_stacked(src.expert_up);
  l.expert_down = matrices_.upload_stacked(src.expert_down);
  l.router_bias = vector_buffer(src.router_bias);
  l.correction = vector_buffer(src.score_correction_bias);
  l.expert_scale = vector_buffer(src.per_expert_scale);
  l.expert_gate_bias = vector_buffer(src.expert_gate_bias);
  l.expert_up_bias = vector_buffer(src.expert_up_bias);
  l.expert_down_bias = vector_buffer(src.expert_down_bias);
  if (config_.shared_expert_intermediate_size > 0) {
    l.shared_gate = upload(src.shared_gate_proj);
    l.shared_up = upload(src.shared_up_proj);
    l.shared_down = upload(src.shared_down_proj);
    if (config_.shared_expert_gate) l.shared_expert_gate = upload(src.shared_expert_gate);
  }
}

// Checkpoints come with the input projections either fused into two matrices or as four separate
// ones. Only one set is uploaded, and run_linear_attention chooses its path by whether in_qkvz has
// a buffer.
void DecoderGpu::upload_linear(const DecoderLayer& src, Layer& l) {
  if (src.in_proj_qkvz.rows > 0) {
    l.in_qkvz = upload(src.in_proj_qkvz);
    l.in_ba = upload(src.in_proj_ba);
    // Must be set before the constructor allocates the linear-attention scratch, which adds the
    // buffers for fused rows only when some layer needs them.
    any_fused_ = true;
  } else {
    l.in_qkv = upload(src.in_proj_qkv);
    l.in_z = upload(src.in_proj_z);
    l.in_b = upload(src.in_proj_b);
    l.in_a = upload(src.in_proj_a);
  }
  l.o = upload(src.out_proj);
  l.conv_taps = vector_buffer(src.conv1d);
  l.rates = vector_buffer(src.a_exp);
  l.dt_bias = vector_buffer(src.dt_bias);
  l.linear_norm = vector_buffer(src.linear_norm);
  const std::uint64_t channels = linear_channels();
  // A causal convolution with k taps needs the k - 1 rows before the current one: 4 taps keep 3
  // rows per channel. gpu_decoder_gap refuses fewer than 2 taps in the model's layers, so there
  // the history is not empty, and the constructor relies on that to find linear layers.
  l.conv_state = device_->private_buffer(channels * (config_.linear_conv_kernel_dim - 1) * sizeof(float));
  // One matrix of value width by key width for each value head. Its size does not grow with the
  // context.
  l.delta_state = device_->private_buffer(static_cast<std::uint64_t>(config_.linear_num_value_heads) *
                                          config_.linear_value_head_dim * config_.linear_key_head_dim * sizeof(float));
}

// A new sequence starts from empty convolution histories and states.
void DecoderGpu::clear_linear_states() {
  // One block of zero bytes as large as the biggest state serves every upload, each taking only
  // its own length. Zero bytes are 0.0f, and layers without linear attention are skipped by their
  // empty buffers.
  std::uint64_t most = 0;
  for (const Layer& l : layers_) most = std::max({most, l.conv_state.size(), l.delta_state.size()});
  const std::vector<char> zeros(most, 0);
  for (const Layer& l : layers_)
    for (const Buffer* b : {&l.conv_state, &l.delta_state})
      if (b->size() > 0) device_->upload(*b, 0, zeros.data(), b->size());
}

// The key/value caches are not wiped: with position_ at 0 their old rows lie past the end of the
// sequence. The linear states have no positions to hide behind, as the past is folded into them,
// so they must be zeroed.
void DecoderGpu::reset() {
  position_ = 0;
  rotary_offset_ = 0;
  verify_count_ = 0;
  clear_linear_states();
}

// The queries may come through a low-rank step of their own; without it, l.q maps the hidden row
// straight to query heads.
void DecoderGpu::upload_latent(const DecoderLayer& src, Layer& l) {
  if (config_.q_lora_rank > 0) {
    l.q_a = upload(src.q_a_proj);
    l.q_a_norm = vector_buffer(src.q_a_norm);
  }
  l.kv_a = upload(src.kv_a_proj);
  l.kv_a_norm = vector_buffer(src.kv_a_norm);
  // Queries reach the compressed space either by a matrix per head or by the transposed key part
  // of the up-projection. Exactly one of the two is uploaded, and run_latent_attention tests
  // embed_q to know which.
  if (src.embed_q.empty())
    l.kv_b = upload(src.kv_b_proj);
  else
    l.embed_q = matrices_.upload_stacked(src.embed_q);
  l.unembed = matrices_.upload_stacked(src.unembed_out);
}

// The latent cache holds one row of the compressed keys and their shared
// rotary part per position. The rotary pairs sit after the compressed part
// of a latent row (and of each absorbed query row); the rotary attention
// factor scales every rotary value, so pairs without a frequency still count.
std::string DecoderGpu::cache_subject() const {
  // Names the context length because the buffer size grows with it, and lowering it is the remedy
  // the text offers.
  return "the key/value cache of one layer at a " + std::to_string(max_context_) +
         "-token context (use a smaller max_context)";
}

// l.values stays empty: attention binds the keys buffer in both places, since the values are mixed
// from the same compressed rows. Capacity is the whole context, so a position is its own row
// index.
void DecoderGpu::set_latent_cache(Layer& l, const std::vector<double>& table) {
  const int rank = config_.kv_lora_rank;
  const int half = config_.qk_rope_head_dim / 2;
  const auto width = static_cast<std::uint64_t>(rank + config_.qk_rope_head_dim);
  l.capacity = max_context_;
  l.keys = device_->bound_buffer(width * static_cast<std::uint64_t>(l.capacity) * sizeof(float), cache_subject());
  for (int j = 0; j < half; ++j) {
    // The indices are shifted past the compressed part. With a rank of 512 and 64 rotary values,
    // pair 1 is (514, 515) when interleaved and (513, 545) otherwise.
    l.pairs.push_back(rank + (config_.rope_interleave ? 2 * j : j));
    l.pairs.push_back(rank + (config_.rope_interleave ? 2 * j + 1 : j + half));
    // A pair beyond the table gets frequency 0, so set_angles gives it a cosine equal to the scale
    // and a sine of 0: it is scaled but not turned.
    l.freqs.push_back(j < static_cast<int>(table.size()) ? table[j] : 0.0);
    l.axes.push_back(0);
  }
  l.rotary_scale = config_.yarn_attention_factor;
  l.pair_buffer = device_->shared_buffer(l.pairs.size() * sizeof(std::int32_t));
  if (!l.pairs.empty()) std::memcpy(l.pair_buffer.mapped(), l.pairs.data(), l.pairs.size() * sizeof(std::int32_t));
}

// An absent weight gives a buffer with a null handle, which callers test before binding it.
// Private memory is not written through a mapping here, so the values go through the device's
// upload.
Buffer DecoderGpu::vector_buffer(const std::vector<float>& values) {
  if (values.empty()) return {};
  Buffer b = device_->private_buffer(values.size() * sizeof(float));
  device_->upload(b, 0, values.data(), values.size() * sizeof(float));
  return b;
}

// Returns the logits of the last token only. The checks come before the pending image rows are
// taken, so a call refused by them changes neither the position nor the injection.
const float* DecoderGpu::prefill(const int* tokens, int n) {
  if (n <= 0) fail("nerrin: prefill requires at least one token");
  // Added in 64 bits, because position_ + n could overflow an int for a huge n and slip under the
  // limit.
  if (static_cast<std::int64_t>(position_) + n > max_context_) fail("nerrin: context length exceeded");
  for (int i = 0; i < n; ++i)
    if (tokens[i] < 0 || tokens[i] >= config_.vocab_size) fail("nerrin: token id out of range");
  // Taking the injection by move ties it to this prefill, even if the prefill fails further on.
  const PromptInjection injection = std::move(pending_injection_);
  // Drops the plan and the image buffers on every way out, exceptions included. Otherwise later
  // passes would find a plan and look for image rows in it.
  struct Clear {
    DecoderGpu& d;
    ~Clear() {
      d.plan_ = InjectionPlan();
      d.injected_ = Buffer();
      d.deepstack_ = Buffer();
      d.deepstack_layers_ = 0;
    }
  } clear{*this};
  if (!injection.empty()) {
    if (following_mtp_) fail("nerrin: the MTP head does not take image features yet");
    plan_ = plan_injection(injection, position_, n, config_.hidden_size, prefill_chunk_,
                           config_.injection_rules(rotary_offset_));
    // The copy kernels index rows with 32-bit offsets.
    const std::size_t layers = std::max<std::size_t>(injection.deepstack.size(), 1);
    // feature_rows counts floats, not rows. Dividing the limit by the layer count, rather than
    // multiplying the sizes, keeps the test itself from overflowing.
    if (injection.feature_rows.size() > UINT32_MAX / layers) fail("nerrin: metal: too many injected rows for one prefill");
    injected_count_ = static_cast<std::uint32_t>(injection.positions.size());
    injected_ = device_->shared_buffer(injection.feature_rows.size() * sizeof(float));
    std::memcpy(injected_.mapped(), injection.feature_rows.data(), injection.feature_rows.size() * sizeof(float));
    if (!injection.deepstack.empty()) {
      // The layers' features are packed one after another, each as long as feature_rows, so that
      // add_deepstack_rows can reach layer i by skipping i * injected_count_ rows. Each entry of
      // deepstack must hold at least that many floats.
      const std::size_t per_layer = injection.feature_rows.size();
      deepstack_layers_ = static_cast<int>(injection.deepstack.size());
      deepstack_ = device_->shared_buffer(injection.deepstack.size() * per_layer * sizeof(float));
      for (std::size_t i = 0; i < injection.deepstack.size(); ++i)
        std::memcpy(deepstack_.as<float>() + i * per_layer, injection.deepstack[i].data(), per_layer * sizeof(float));
    }
  }
  // A failed chunk puts the sequence back where the prefill began, and the
  // rotary offset with it; rows it wrote past that position are never read.
  const int start = position_;
  const int start_offset = rotary_offset_;
  // Set before the first pass because set_angles reads it for rows without a grid position.
  // Without image rows the offset stays as it was.
  rotary_offset_ = plan_.row_of_position.empty() ? rotary_offset_ : plan_.next_offset;
  verify_count_ = 0;
  try {
    // Only the pass that reaches the end pays for logits. Without an image block in the way, 1000
    // tokens in chunks of 512 run as 512 and then 488, and only the second pass makes logits.
    for (int l = 0; l < n;) {
      // A pass never ends inside an image block seen both ways.
      const int length = plan_.pass_length(l, std::min(n - l, prefill_chunk_));
      forward(tokens + l, length, l + length == n ? Logits::last : Logits::none);
      l += length;
    }
  } catch (...) {
    position_ = start;
    rotary_offset_ = start_offset;
    throw;
  }
  return logits_.as<float>();
}

// forward checks the context length and the token id, and moves position_ only after the submit,
// so a refused token leaves the sequence where it was.
const float* DecoderGpu::decode(int token) {
  verify_count_ = 0;
  forward(&token, 1, Logits::last);
  return logits_.as<float>();
}

// The group count may exceed what one dispatch dimension takes, so it is folded into rows of
// kSpan. 70000 groups become 32768 by 3, which is 98304: the surplus lies past the end, and the
// count in the push is what bounds the work. b may be null for kernels with one operand.
void DecoderGpu::elementwise(const Kernel& kernel, const Buffer& a, const Buffer* b, const void* push,
                             std::size_t bytes, std::uint32_t count) {
  const std::uint32_t groups = groups_of(count, kKernelThreads);
  device_->dispatch(kernel, {{&a}, {b}}, push, bytes, std::min(groups, kSpan), groups_of(groups, kSpan));
}

// The product replaces the contents of gate, and callers then feed that buffer to the down
// projection; up is only read.
void DecoderGpu::glu(const Buffer& gate, const Buffer& up, std::uint32_t count, Activation kind) {
  const GluPush push{count, static_cast<std::uint32_t>(kind), config_.swiglu_limit};
  elementwise(device_->kernel(kGluKernel), gate, &up, push, count);
}

// Works in place over rows * vocab_size values. A cap of 0 or less means the model has none and
// records no dispatch.
void DecoderGpu::soft_cap(const Buffer& logits, int rows) {
  if (config_.final_logit_softcapping <= 0) return;
  const SoftcapPush push{static_cast<std::uint32_t>(rows * config_.vocab_size), config_.final_logit_softcapping};
  elementwise(device_->kernel(kSoftcapKernel), logits, nullptr, push, push.count);
}

// b repeats every `period` values. A bias as wide as one row is thus added to each of n rows,
// while residual passes the full count as the period for a plain sum.
void DecoderGpu::add(const Buffer& a, const Buffer& b, std::uint32_t count, std::uint32_t period) {
  const AddPush push{count, period};
  elementwise(device_->kernel(kAddKernel), a, &b, push, count);
}

// The form for the model's ordinary norms: the weight is shifted by the configured offset, and a
// stride of 0 stands for rows packed d apart.
void DecoderGpu::rms_rows(const Buffer& x, const Buffer& weight, const Buffer& y, int rows, int d, float eps) {
  rms_rows(x, weight, y, rows, d, eps, config_.norm_offset, 0);
}

void DecoderGpu::rms_rows(const Buffer& x, const Buffer& weight, const Buffer& y, int rows, int d, float eps,
                          float offset, std::uint32_t stride) {
  // A nonzero stride norms only the first d values of rows that are further apart, as latent
  // attention needs. x and y may be the same buffer, and many callers norm in place.
  RmsNormPush push{static_cast<std::uint32_t>(d), eps, offset, weight.handle() != VK_NULL_HANDLE, kSpan,
         static_cast<std::uint32_t>(rows), 0, 0, stride};
  // One workgroup per row; more than kSpan rows continue along y.
  device_->dispatch(device_->kernel(kRmsNormKernel), {{&x}, {weight.handle() != VK_NULL_HANDLE ? &weight : nullptr}, {&y}},
                    push, std::min<std::uint32_t>(rows, kSpan), groups_of(rows, kSpan));
}

// Adds branch_ to the residual stream. With sandwich norms the branch is normed first, while it is
// still apart from hidden_. A post-norm epsilon of 0 or less falls back to the general one.
void DecoderGpu::residual(const Buffer& norm, int n) {
  const int h = config_.hidden_size;
  if (config_.sandwich_norms) {
    const float eps = config_.post_norm_eps > 0 ? config_.post_norm_eps : config_.rms_norm_eps;
    rms_rows(branch_, norm, branch_, n, h, eps);
  }
  add(hidden_, branch_, static_cast<std::uint32_t>(n * h), static_cast<std::uint32_t>(n * h));
}

// Layer `index`'s rotations for `n` rows from `first` on: angles in double
// precision, rounded to float once, as on the CPU. A row of an image prefill
// whose positions follow grids turns each pair by its axis' position; any
// other row by its position plus the offset earlier images left.
void DecoderGpu::set_angles(int index, int first, int n) {
  const std::vector<double>& freqs = layers_[index].freqs;
  const std::vector<int>& axes = layers_[index].axes;
  const double scale = layers_[index].rotary_scale;
  const std::vector<int>& grid = plan_.rotary_positions;
  // Start of this layer's block, counted in floats and so twice the pair offset that the rotation
  // kernel receives. Within the block, rows are packed by the layer's own pair count, not by
  // most_pairs_.
  float* out = angles_.as<float>() + static_cast<std::size_t>(index) * prefill_chunk_ * most_pairs_ * 2;
  for (int t = 0; t < n; ++t) {
    // A batched step's rows each continue their own sequence.
    const bool batched = !batch_rows_.empty();
    const int p = batched ? batch_rows_[static_cast<std::size_t>(t)].position : first + t;
    const int offset = batched ? batch_rows_[static_cast<std::size_t>(t)].rotary_offset : rotary_offset_;
    const int o = p - plan_.base;
    // The grid holds three coordinates per position from plan_.base on. With base 10 and 6 entries
    // it covers positions 10 and 11: row 11 reads entries 3 to 5, and row 12 falls back to its
    // plain position plus offset. An empty grid covers nothing.
    const bool on_grid = o >= 0 && 3 * static_cast<std::size_t>(o) < grid.size();
    for (std::size_t j = 0; j < freqs.size(); ++j) {
      const int at = on_grid ? grid[3 * static_cast<std::size_t>(o) + static_cast<std::size_t>(axes[j])] : p + offset;
      const double angle = freqs[j] * static_cast<double>(at);
      // The scale multiplies cosine and sine alike while they are still doubles, so it lengthens
      // the pair as well as turning it, and rounding to float happens once.
      out[(t * freqs.size() + j) * 2] = static_cast<float>(scale * std::cos(angle));
      out[(t * freqs.size() + j) * 2 + 1] = static_cast<float>(scale * std::sin(angle));
    }
  }
}

// A batched step (batch_rows_ set) moves no position here: its rows belong
// to several sequences.
void DecoderGpu::forward(const int* tokens, int n, Logits logits) {
  // A batched step skips this test, as position_ does not describe its rows; they carry positions
  // of their own.
  if (batch_rows_.empty() && position_ + n > max_context_) fail("nerrin: context length exceeded");
  // The embedding kernel indexes rows by these ids: checked before anything runs.
  for (int i = 0; i < n; ++i)
    if (tokens[i] < 0 || tokens[i] >= config_.vocab_size) fail("nerrin: token id out of range");
  // Ids, angles and limits are written to mapped memory before the device begins, since the
  // kernels of this pass read them.
  std::copy_n(tokens, n, tokens_.as<std::int32_t>());
  if (config_.per_layer_input_size > 0) set_layer_tokens(tokens, n);
  // Layers that only read earlier layers' caches write nothing a later pass
  // reads: outside a verify, the MTP head and a batched step they run only
  // when the pass becomes logits, and then only for its last row.
  const int layers = config_.num_hidden_layers;
  int leading = layers;
  if (!config_.kv_source_layer.empty() && logits != Logits::all && !following_mtp_ && batch_rows_.empty() &&
      deepstack_layers_ == 0) {
    // Finds the last layer that owns a cache. If layers 0 to 19 of 35 do and the rest read theirs,
    // leading is 20: passes without logits stop there, and the last pass runs the other 15 layers
    // for one row instead of the whole chunk.
    leading = 0;
    for (int i = 0; i < layers; ++i)
      if (config_.kv_source_of(i) == i) leading = i + 1;
  }
  // A trailing layer sees only the pass's last row, moved to row 0, so its block holds the angles
  // of that one position at row 0.
  for (int i = 0; i < layers; ++i) {
    if (i < leading) set_angles(i, position_, n);
    else set_angles(i, position_ + n - 1, 1);
  }
  pass_position_ = position_;
  set_limits(n);

  const int h = config_.hidden_size;
  device_->begin();
  const EmbedPush embed_push{static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(n), config_.embed_scale};
  device_->dispatch(device_->kernel(kEmbedKernel, embed_.format), {embed_.codes, embed_.scales, embed_.biases, {&tokens_}, {&hidden_}},
                    embed_push, groups_of(h, kKernelThreads), static_cast<std::uint32_t>(n));
  if (config_.embed_norm) {
    const Buffer none;
    rms_rows(hidden_, none, hidden_, n, h, config_.rms_norm_eps);
  }
  // Comes after the embedding norm, which would otherwise change the image rows, and before the
  // first layer reads hidden_.
  place_injected_rows(n);
  if (config_.per_layer_input_size > 0) per_layer_inputs(n);
  for (int i = 0; i < leading; ++i) {
    run_layer(i, n);
    add_deepstack_rows(i, n);
  }
  int last_row = n - 1;
  if (leading < layers && logits == Logits::last) {
    // The last row moves to row 0 and goes on alone; it sees up to itself.
    if (n > 1) {
      const auto hu = static_cast<std::uint32_t>(h);
      // A single-row pass already has its row in place. With more rows the source and the target
      // lie apart, so copying within one buffer does not overwrite what it reads.
      copy_rows(hidden_, hu, static_cast<std::uint32_t>(n - 1) * hu, hidden_, hu, 0, 0, hu, 1);
      if (config_.per_layer_input_size > 0) {
        const auto width = static_cast<std::uint32_t>(layers * config_.per_layer_input_size);
        copy_rows(layer_inputs_, width, static_cast<std::uint32_t>(n - 1) * width, layer_inputs_, width, 0, 0, width, 1);
      }
    }
    // Row 0 now stands for the last position: from position 100 with 8 rows it is 107. limits_
    // still has the first row's limit in entry 0, so the limits are switched off for the remaining
    // layers.
    pass_position_ = position_ + n - 1;
    limited_pass_ = false;
    for (int i = leading; i < layers; ++i) run_layer(i, 1);
    last_row = 0;
  }
  // The norm reads row last_row of hidden_ and writes row 0 of normed_, so the output projection
  // has one row to do rather than n. That saves most of the work when a chunk is long and the
  // vocabulary large.
  if (logits == Logits::last) {
    // Only the last row becomes logits.
    RmsNormPush push{static_cast<std::uint32_t>(h), config_.rms_norm_eps, config_.norm_offset,
           final_norm_.handle() != VK_NULL_HANDLE, kSpan, 1, static_cast<std::uint32_t>(last_row), 0, 0};
    device_->dispatch(device_->kernel(kRmsNormKernel),
                      {{&hidden_}, {final_norm_.handle() != VK_NULL_HANDLE ? &final_norm_ : nullptr}, {&normed_}}, push, 1);
    matmul(lm_head_, normed_, 1, logits_);
    soft_cap(logits_, 1);
  }
  // Overwrites normed_ from row 0, which is possible because the last-row logits above have
  // already been made from it.
  if (logits == Logits::all || following_mtp_) {
    // Every row's final-normed state: the verify logits and the MTP head's input.
    rms_rows(hidden_, final_norm_, normed_, n, h, config_.rms_norm_eps);
    if (logits == Logits::all) {
      matmul(lm_head_, normed_, n, verify_logits_);
      soft_cap(verify_logits_, n);
    }
    if (following_mtp_) follow_step(tokens, n);
  }
  // The position moves only after the submit has returned, so an exception before that leaves the
  // count of cached tokens unchanged.
  device_->submit();
  if (batch_rows_.empty()) position_ += n;
}

// Image rows replace the embedded rows as they are, unscaled and unnormed.
void DecoderGpu::place_injected_rows(int n) { image_rows_into_hidden(injected_, 0, n, false); }

// Each run of consecutive image rows is one dispatch.
void DecoderGpu::image_rows_into_hidden(const Buffer& buffer, std::uint32_t first_row, int n, bool add) {
  // Walks the pass and gathers rows that are consecutive both in the sequence and in the image
  // buffer. If the rows map to -1, 4, 5, 6, -1, 7, it copies image rows 4 to 6 to rows 1 to 3 and
  // then image row 7 to row 5.
  if (plan_.row_of_position.empty()) return;
  const auto h = static_cast<std::uint32_t>(config_.hidden_size);
  for (int r = 0; r < n;) {
    const int first = plan_.injected_row(position_ + r);
    if (first < 0) {
      ++r;
      continue;
    }
    int run = 1;
    while (r + run < n && plan_.injected_row(position_ + r + run) == first + run) ++run;
    copy_rows(buffer, h, (first_row + static_cast<std::uint32_t>(first)) * h, hidden_, h, 0,
              static_cast<std::uint32_t>(r), h, static_cast<std::uint32_t>(run), add);
    r += run;
  }
}

// The first layers add their own rows of the image features to the image
// rows' residual stream.
void DecoderGpu::add_deepstack_rows(int index, int n) {
  // The count is 0 outside a prefill with such features, so ordinary passes return here.
  if (index >= deepstack_layers_) return;
  // With 100 image rows, the features for layer 2 start at row 200 of the packed buffer.
  image_rows_into_hidden(deepstack_, static_cast<std::uint32_t>(index) * injected_count_, n, true);
}

// Rows of an image block seen both ways see the whole block; every other row
// sees up to itself.
void DecoderGpu::set_limits(int n) {
  // Text-only passes return with the flag off and limits_ unwritten; attention binds the limits
  // only when the flag is on, so stale entries are not read.
  limited_pass_ = false;
  if (plan_.blocks.empty()) return;
  auto* limits = limits_.as<std::int32_t>();
  for (int t = 0; t < n; ++t) {
    // In a two-way block over positions 12 to 15, rows 12 to 14 get limit 15 and only row 15
    // equals its own. The flag rises only if some limit differs from the row's position, so a pass
    // with plain causal rows keeps the ordinary form.
    const int o = position_ + t - plan_.base;
    const bool planned = o >= 0 && o < static_cast<int>(plan_.attention_limit.size());
    limits[t] = planned ? plan_.attention_limit[static_cast<std::size_t>(o)] : position_ + t;
    limited_pass_ = limited_pass_ || limits[t] != position_ + t;
  }
}

void DecoderGpu::run_layer(int index, int n) {
  // Two rounds of norm, branch and residual. Each branch reads normed_ and must leave its result
  // in branch_; the second norm has to follow the first residual, as it reads the updated hidden_.
  const Layer& l = layers_[index];
  const int h = config_.hidden_size;
  const float eps = config_.rms_norm_eps;
  rms_rows(hidden_, l.input_norm, normed_, n, h, eps);
  if (config_.is_linear(index)) {
    run_linear_attention(index, n);
  } else if (config_.kv_lora_rank > 0) {
    run_latent_attention(index, n);
  } else {
    run_attention(index, n);
  }
  residual(l.post_attention_norm, n);
  rms_rows(hidden_, l.pre_mlp_norm, normed_, n, h, eps);
  if (config_.is_expert(index) && !config_.dense_mlp_with_experts) {
    run_experts(l, normed_, n);
  } else {
    // gate_ and up_ are sized for the widest layer, so the activation gets this layer's own width
    // and touches only the rows in use.
    matmul(l.gate, normed_, n, gate_);
    matmul(l.up, normed_, n, up_);
    glu(gate_, up_, static_cast<std::uint32_t>(n * config_.intermediate_size_of(index)));
    matmul(l.down, gate_, n, branch_);
    // Runs while branch_ still holds the dense MLP's output, before the residual takes it.
    if (config_.is_expert(index)) dense_plus_experts(l, n);
  }
  residual(l.post_mlp_norm, n);
  if (config_.per_layer_input_size > 0 && index < config_.num_hidden_layers) per_layer_input_step(index, n);
  if (l.scalar != 1.0f) scale(hidden_, l.scalar, static_cast<std::uint32_t>(n * h));
}

void DecoderGpu::run_attention(int index, int n) {
  const Layer& l = layers_[index];
  // A layer that shares an earlier layer's cache attends over it and writes nothing.
  const bool owns_kv = config_.kv_source_of(index) == index;
  // A layer that reads another's cache must also use that layer's capacity, because its own is not
  // set in the constructor.
  const Layer& cache = layers_[config_.kv_source_of(index)];
  // Image blocks seen both ways: everywhere, or on the sliding layers only.
  const bool limited = limited_pass_ && (config_.image_attention == ImageAttention::image_blocks ||
                                         (config_.image_attention == ImageAttention::vision && config_.is_sliding(index)));
  const int h = config_.hidden_size;
  const int heads = config_.num_attention_heads;
  const int kv_heads = config_.kv_heads_of(index);
  const int d = config_.head_dim_of(index);
  const auto q_width = static_cast<std::uint32_t>(heads * d);
  const auto kv_width = static_cast<std::uint32_t>(kv_heads * d);
  const float eps = config_.rms_norm_eps;
  if (config_.attn_gate_proj) {
    matmul(l.q, normed_, n, queries_);
    matmul(l.attention_gate, normed_, n, gates_);
  } else if (config_.attn_output_gate) {
    // Each head's query rows are followed by its gate rows.
    matmul(l.q, normed_, n, query_gates_);
    // For heads of 64 values a projected row is 128 wide: values 0 to 63 go to queries_ and 64 to
    // 127 to gates_. Each token and head counts as one row of the copy.
    const auto rows = static_cast<std::uint32_t>(n * heads);
    const auto du = static_cast<std::uint32_t>(d);
    copy_rows(query_gates_, 2 * du, 0, queries_, du, 0, 0, du, rows);
    copy_rows(query_gates_, 2 * du, du, gates_, du, 0, 0, du, rows);
  } else {
    matmul(l.q, normed_, n, queries_);
  }
  if (owns_kv) {
    matmul(l.k, normed_, n, keys_);
    if (config_.is_k_eq_v(index))
      copy_rows(keys_, kv_width, 0, values_, kv_width, 0, 0, kv_width, static_cast<std::uint32_t>(n));
    else
      matmul(l.v, normed_, n, values_);
  }
  // Biases belong to the projection, so they are added before the norms and the rotation. The
  // period of one row's width repeats the vector for each token.
  if (config_.attention_bias) add(queries_, l.q_bias, n * q_width, q_width);
  if (config_.attention_bias && owns_kv) {
    add(keys_, l.k_bias, n * kv_width, kv_width);
    add(values_, l.v_bias, n * kv_width, kv_width);
  }
  // Heads are normed separately by treating each as a row: 4 tokens with 8 heads are 32 rows of d
  // values. This precedes the rotation because the weights belong to fixed places in a head, which
  // the rotation mixes.
  if (config_.qk_norm) rms_rows(queries_, l.q_norm, queries_, n * heads, d, eps);
  if (config_.qk_norm && owns_kv) rms_rows(keys_, l.k_norm, keys_, n * kv_heads, d, eps);
  // Values are only brought to unit RMS: there is no weight, so the offset does not matter.
  if (config_.v_norm && owns_kv) {
    const Buffer none;
    rms_rows(values_, none, values_, n * kv_heads, d, eps, 0.0f, 0);
  }
  if (!l.freqs.empty()) {
    const BufRef angles{&angles_, 0, 0};
    const auto pairs = static_cast<std::uint32_t>(l.freqs.size());
    // The last number is this layer's first pair in angles_ and must match the block set_angles
    // wrote. Queries and keys share the angles; only the head count differs.
    RopePush push{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(d), pairs,
           static_cast<std::uint32_t>(index * prefill_chunk_ * most_pairs_)};
    device_->dispatch(device_->kernel(kRopeKernel), {{&queries_}, {&l.pair_buffer}, angles}, push, groups_of(pairs, kKernelThreads),
                      static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(n));
    push.heads = static_cast<std::uint32_t>(kv_heads);
    if (owns_kv)
      device_->dispatch(device_->kernel(kRopeKernel), {{&keys_}, {&l.pair_buffer}, angles}, push,
                        groups_of(pairs, kKernelThreads), static_cast<std::uint32_t>(kv_heads),
                        static_cast<std::uint32_t>(n));
  }
  // Each run covers rows of one sequence: run.row is its first row in the shared scratch,
  // run.position that row's place in the sequence. Rows are stored before the attention of the
  // same run, so a row can see itself and the earlier rows of its pass.
  for (const Run& run : runs(n)) {
    const Buffer& keys = state_of(run.sequence, config_.kv_source_of(index), 0);
    const Buffer& values = state_of(run.sequence, config_.kv_source_of(index), 1);
    if (owns_kv) {
      const StoreKvPush store{kv_width, run.position, static_cast<std::uint32_t>(l.capacity), run.row};
      device_->dispatch(device_->kernel(kStoreKvKernel), {{&keys_}, {&values_}, {&keys}, {&values}}, store,
                        groups_of(kv_width, kKernelThreads), run.rows);
    }
    // The second number is how many query heads share one key head, 4 for 32 and 8;
    // gpu_decoder_gap refuses counts that do not divide evenly. A window of 0 means the layer sees
    // the whole cache.
    const AttentionPush attend{static_cast<std::uint32_t>(heads),
             static_cast<std::uint32_t>(heads / kv_heads),
             static_cast<std::uint32_t>(d),
             kv_width,
             run.position,
             config_.is_sliding(index) ? static_cast<std::uint32_t>(config_.sliding_window) : 0u,
             static_cast<std::uint32_t>(cache.capacity),
             config_.attention_scale,
             config_.attn_logit_softcapping,
             config_.attention_sinks ? 1u : 0u,
             static_cast<std::uint32_t>(d),
             0,
             limited ? 1u : 0u,
             run.row};
    device_->dispatch(device_->kernel(kAttentionKernel),
                      {{&queries_}, {&keys}, {&values}, {&attention_}, {config_.attention_sinks ? &l.sinks : nullptr},
                       {limited ? &limits_ : nullptr}},
                      attend, static_cast<std::uint32_t>(heads), run.rows);
  }
  // The gates scale the heads' mixed values, so they must act before the output projection blends
  // the heads.
  if (config_.attn_output_gate) gate_rows(attention_, gates_, n * q_width, 0);
  matmul(l.o, attention_, n, branch_);
  if (config_.o_proj_bias) add(branch_, l.o_bias, n * h, h);
}

// Changes a in place and only reads b. Attention passes kind 0 and linear attention kind 1, so the
// two gates take different forms of the kernel.
void DecoderGpu::gate_rows(const Buffer& a, const Buffer& b, std::uint32_t count, std::uint32_t kind) {
  const GateRowsPush push{count, kind};
  elementwise(device_->kernel(kGateRowsKernel), a, &b, push, count);
}

// The delta rule over n rows of the mixed stream, updating `state` in place;
// the output goes to linear_out_.
void DecoderGpu::delta_rule(const Buffer& state, const Buffer& mixed, const Buffer& beta, const Buffer& decay, int n,
                            std::uint32_t row) {
  // row is the run's first row in the shared scratch, needed when several sequences share one
  // pass; the state belongs to a single sequence.
  const GdnRecurrencePush recur{static_cast<std::uint32_t>(config_.linear_num_key_heads),
          static_cast<std::uint32_t>(config_.linear_num_value_heads),
          static_cast<std::uint32_t>(config_.linear_key_head_dim),
          static_cast<std::uint32_t>(config_.linear_value_head_dim),
          static_cast<std::uint32_t>(linear_channels()),
          static_cast<std::uint32_t>(n),
          row};
  // Long passes take the chunked form, for the key widths it is built for
  // and value heads of whole 8-column groups.
  const std::uint32_t dk = recur.key_dim;
  // The chunked kernel's parameters have no starting row, so only a run at row 0 can use it. A
  // value width of 128 passes as 16 groups of 8 columns, while 100 would take the step-by-step
  // kernel.
  const bool chunked = row == 0 && n >= gdn_chunk_min_rows_ && recur.value_dim % 8 == 0 &&
                       (dk == 16 || dk == 32 || dk == 64 || dk == 128 || dk == 256);
  if (chunked) {
    const GdnChunkPush chunk{recur.key_heads, recur.value_heads, recur.key_dim,
                             recur.value_dim,  recur.channels,    recur.n};
    // The key width is handed over when the kernel is picked, not only in the push, which is why
    // just the listed widths qualify.
    device_->dispatch(device_->kernel(kGdnChunkKernel, {static_cast<std::int32_t>(dk)}),
                      {{&mixed}, {&beta}, {&decay}, {&state}, {&linear_out_}}, chunk, recur.value_dim / 8,
                      recur.value_heads);
    return;
  }
  // Work is spread over value columns and heads but not over rows: each row's update needs the
  // state the row before it left.
  device_->dispatch(device_->kernel(kGdnRecurrenceKernel), {{&mixed}, {&beta}, {&decay}, {&state}, {&linear_out_}}, recur,
                    recur.value_dim, recur.value_heads);
}

// A Gated DeltaNet layer: projections into the mixed query/key/value stream,
// the output gate and the per-head gate inputs; the causal convolution;
// unit-length queries and keys; the write strengths and decays; the delta
// rule; the normed, gated output and its projection.
void DecoderGpu::run_linear_attention(int index, int n) {
  const Layer& l = layers_[index];
  const auto key_heads = static_cast<std::uint32_t>(config_.linear_num_key_heads);
  const auto value_heads = static_cast<std::uint32_t>(config_.linear_num_value_heads);
  const auto dk = static_cast<std::uint32_t>(config_.linear_key_head_dim);
  const auto dv = static_cast<std::uint32_t>(config_.linear_value_head_dim);
  const std::uint32_t channels = 2 * key_heads * dk + value_heads * dv;
  const auto rows = static_cast<std::uint32_t>(n);
  // The fused matrices interleave their parts by key head, so a split kernel sorts them into the
  // same buffers the separate projections write. From there on both forms share one path.
  if (l.in_qkvz.buffer) {
    matmul(l.in_qkvz, normed_, n, fused_);
    matmul(l.in_ba, normed_, n, fused_gates_);
    const GdnSplitPush split{key_heads, dk, value_heads / key_heads, dv};
    // Values moved per token, gates included. With 16 key heads, 2 value heads for each, and key
    // and value widths of 128, that is 16 * (256 + 512 + 4) = 12352.
    const std::uint32_t per_row = key_heads * (2 * dk + 2 * (value_heads / key_heads) * dv + 2 * (value_heads / key_heads));
    device_->dispatch(device_->kernel(kGdnSplitKernel), {{&fused_}, {&fused_gates_}, {&mixed_}, {&z_}, {&beta_}, {&decay_}},
                      split, groups_of(per_row, kKernelThreads), rows);
  } else {
    matmul(l.in_qkv, normed_, n, mixed_);
    matmul(l.in_z, normed_, n, z_);
    matmul(l.in_b, normed_, n, beta_);
    matmul(l.in_a, normed_, n, decay_);
  }
  // Recorded before the convolution, which rewrites mixed_ in place.
  if (verifying_) copy_rows(mixed_, channels, 0, l.record_inputs, channels, 0, 0, channels, rows);
  // One dispatch per sequence, since each run continues from its own convolution history and
  // leaves it updated for the next pass.
  for (const Run& run : runs(n)) {
    const GdnConvPush conv{channels, static_cast<std::uint32_t>(config_.linear_conv_kernel_dim), run.rows, run.row};
    device_->dispatch(device_->kernel(kGdnConvKernel), {{&mixed_}, {&l.conv_taps}, {&state_of(run.sequence, index, 2)}}, conv,
                      groups_of(channels, kKernelThreads));
  }
  // Queries and keys lead a mixed row, so 2 * key_heads groups per token cover them and leave the
  // values alone. The factor 1 / sqrt(dk) is 0.125 for a key width of 64.
  const GdnQkNormPush norm{key_heads, dk, channels, static_cast<float>(1.0 / std::sqrt(static_cast<double>(dk)))};
  device_->dispatch(device_->kernel(kGdnQkNormKernel), {{&mixed_}}, norm, 2 * key_heads, rows);
  const GdnGatesPush gates{value_heads, rows * value_heads};
  device_->dispatch(device_->kernel(kGdnGatesKernel), {{&beta_}, {&decay_}, {&l.rates}, {&l.dt_bias}}, gates,
                    groups_of(gates.count, kKernelThreads));
  // These are exactly the inputs delta_rule takes, so they are recorded after the norm and the
  // gate kernel have changed them.
  if (verifying_) {
    copy_rows(mixed_, channels, 0, l.record_mixed, channels, 0, 0, channels, rows);
    copy_rows(beta_, value_heads, 0, l.record_beta, value_heads, 0, 0, value_heads, rows);
    copy_rows(decay_, value_heads, 0, l.record_decay, value_heads, 0, 0, value_heads, rows);
  }
  // Must follow the norms and gates, and goes run by run so that rows of one sequence do not enter
  // another's state.
  for (const Run& run : runs(n))
    delta_rule(state_of(run.sequence, index, 3), mixed_, beta_, decay_, static_cast<int>(run.rows), run.row);
  // Each value head is normed as a row of its own. The offset is 0 whatever the model's norms use,
  // so the weight applies as stored.
  rms_rows(linear_out_, l.linear_norm, linear_out_, n * static_cast<int>(value_heads), static_cast<int>(dv),
           config_.rms_norm_eps, 0.0f, 0);
  gate_rows(linear_out_, z_, rows * value_heads * dv, 1);
  matmul(l.o, linear_out_, n, branch_);
}

void DecoderGpu::copy_rows(const Buffer& src, std::uint32_t src_stride, std::uint32_t src_offset, const Buffer& dst,
                           std::uint32_t dst_stride, std::uint32_t dst_offset, std::uint32_t dst_row,
                           std::uint32_t width, std::uint32_t rows, bool add) {
  // src_offset and dst_offset count values within a buffer, dst_row counts target rows. Row r goes
  // from src_offset + r * src_stride to dst_offset + (dst_row + r) * dst_stride, and with add it
  // is summed onto what is there.
  const RowsPush push{width, src_stride, src_offset, dst_stride, dst_offset, dst_row};
  device_->dispatch(device_->kernel(add ? kAddRowsKernel : kCopyRowsKernel), {{&src}, {&dst}}, push,
                    groups_of(width, kKernelThreads), rows);
}

// Latent attention: one compressed row per position in the cache; queries
// move into the compressed space, attention runs there over the whole row
// and mixes its compressed part, and each head's value rows of the
// up-projection turn that mix into the head's output.
void DecoderGpu::run_latent_attention(int index, int n) {
  const Layer& l = layers_[index];
  const int heads = config_.num_attention_heads;
  const auto rank = static_cast<std::uint32_t>(config_.kv_lora_rank);
  const auto nope = static_cast<std::uint32_t>(config_.qk_nope_head_dim);
  const auto rope = static_cast<std::uint32_t>(config_.qk_rope_head_dim);
  // A query head has a plain part and a rotary part. The plain part is mapped to the compressed
  // rank, so an absorbed row has the width of a cache row even though the query itself does not.
  const auto d = nope + rope;
  const auto width = rank + rope;
  const auto pairs = static_cast<std::uint32_t>(n * heads);
  const float eps = config_.latent_norm_eps;

  if (config_.q_lora_rank > 0) {
    matmul(l.q_a, normed_, n, compressed_queries_);
    rms_rows(compressed_queries_, l.q_a_norm, compressed_queries_, n, config_.q_lora_rank, eps, 0.0f, 0);
    matmul(l.q, compressed_queries_, n, queries_);
  } else {
    matmul(l.q, normed_, n, queries_);
  }
  matmul(l.kv_a, normed_, n, compressed_);
  // Both ways read the first nope values of each query, skip its rotary part by the stride d, and
  // fill the first rank values of each absorbed row.
  if (l.embed_q.buffer) {
    gather(l.embed_q, queries_, head_of_row_, static_cast<int>(pairs), false, {}, absorbed_, d, width);
  } else {
    // The up-projection stacks each head's key rows followed by its value rows, so heads lie nope
    // + v_head_dim rows apart and only the key rows take part here.
    const MatmulTHeadsPush push{static_cast<std::uint32_t>(heads), nope, nope + static_cast<std::uint32_t>(config_.v_head_dim), rank, d,
           width};
    device_->dispatch(device_->kernel(kMatmulTHeadsKernel, l.kv_b.format), {l.kv_b.codes, l.kv_b.scales, l.kv_b.biases,
                      {&queries_}, {&absorbed_}}, push, groups_of(rank, kKernelThreads), pairs);
  }
  // The keys: the compressed part normed, the rotary part rotated; the
  // queries' rotary parts join their absorbed rows, rotated the same way.
  rms_rows(compressed_, l.kv_a_norm, compressed_, n, static_cast<int>(rank), eps, 0.0f, width);
  // Fills the tail the absorption left open. With a plain part of 128, a rotary part of 64 and a
  // rank of 512, pair 2 is read from value 2 * 192 + 128 = 512 and written to 2 * 576 + 512 =
  // 1664.
  copy_rows(queries_, d, nope, absorbed_, width, rank, 0, rope, pairs);
  if (!l.freqs.empty()) {
    const BufRef angles{&angles_, 0, 0};
    const auto pair_count = static_cast<std::uint32_t>(l.freqs.size());
    // The keys rotate as one head per token because all heads share a single compressed row; the
    // queries then rotate once per head with the same angles.
    RopePush push{static_cast<std::uint32_t>(n), 1, width, pair_count,
           static_cast<std::uint32_t>(index * prefill_chunk_ * most_pairs_)};
    device_->dispatch(device_->kernel(kRopeKernel), {{&compressed_}, {&l.pair_buffer}, angles}, push,
                      groups_of(pair_count, kKernelThreads), 1, static_cast<std::uint32_t>(n));
    push.heads = static_cast<std::uint32_t>(heads);
    device_->dispatch(device_->kernel(kRopeKernel), {{&absorbed_}, {&l.pair_buffer}, angles}, push,
                      groups_of(pair_count, kKernelThreads), static_cast<std::uint32_t>(heads),
                      static_cast<std::uint32_t>(n));
  }
  for (const Run& run : runs(n)) {
    const Buffer& keys = state_of(run.sequence, index, 0);
    // Stored before the attention so that the pass's rows can see one another. The position serves
    // directly as the row number, as this cache spans the whole context.
    copy_rows(compressed_, width, run.row * width, keys, width, 0, run.position, width, run.rows);
    // All heads share one key row, hence the head count as the group size. Scores use the full
    // row, but only its first rank values are mixed into the output.
    const AttentionPush attend{static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(heads), width, width, run.position, 0,
             static_cast<std::uint32_t>(l.capacity), config_.attention_scale, 0.0f, 0, rank, 0, 0, run.row};
    device_->dispatch(device_->kernel(kAttentionKernel), {{&absorbed_}, {&keys}, {&keys}, {&latent_out_}, {nullptr}}, attend,
                      static_cast<std::uint32_t>(heads), run.rows);
  }
  // Turns each head's mix of rank values into v_head_dim values with that head's own matrix;
  // strides of 0 mean packed rows. The heads of a token then lie side by side for the output
  // projection.
  gather(l.unembed, latent_out_, head_of_row_, static_cast<int>(pairs), false, {}, head_values_, 0, 0);
  matmul(l.o, head_values_, n, branch_);
}

// Multiplies each pair's row by the matrix its id selects from a stack. With per_token, pairs of
// one token share an input row: at 4 experts per token, pairs 8 to 11 all read row 2. Without it,
// pair p reads row p.
void DecoderGpu::gather(const GpuLinear& w, const Buffer& x, const Buffer& ids, int pairs, bool per_token,
                        const Buffer& bias, const Buffer& y, std::uint32_t x_stride, std::uint32_t y_stride) {
  const bool has_bias = bias.handle() != VK_NULL_HANDLE;
  // Latent attention uses this in models without experts too, so the experts per token are kept at
  // 1 or more.
  const MatmulGatherPush push{w.rows, w.cols, static_cast<std::uint32_t>(std::max(config_.num_experts_per_tok, 1)), per_token ? 1u : 0u,
         has_bias ? 1u : 0u, kSpan, x_stride, y_stride};
  // Pairs run along y, which is why the constructor limits their number; output rows beyond kSpan
  // continue along z.
  device_->dispatch(device_->kernel(kMatmulGatherKernel, w.format),
                    {w.codes, w.scales, w.biases, {&x}, {&y}, {&ids}, {has_bias ? &bias : nullptr}}, push,
                    std::min(w.rows, kSpan), static_cast<std::uint32_t>(pairs), groups_of(w.rows, kSpan));
}

// Gives the same products as gather, but visits the pairs grouped by expert in the order the sort
// kernel left. The results must stay in pair order, as the steps after either path read them that
// way.
void DecoderGpu::tiled(const GpuLinear& w, const Buffer& x, int pairs, bool per_token, const Buffer& bias,
                       const Buffer& y) {
  const bool has_bias = bias.handle() != VK_NULL_HANDLE;
  const MatmulTilesPush push{w.rows, w.cols, static_cast<std::uint32_t>(config_.num_experts_per_tok), per_token ? 1u : 0u,
         has_bias ? 1u : 0u};
  // At most one tile per expert beyond one per 32 pairs.
  const auto tiles = static_cast<std::uint32_t>(config_.num_experts + (pairs + 31) / 32);
  // How many tiles are really filled is known only on the device, so the dispatch covers the upper
  // bound: 8 experts and 70 pairs give 8 + 3 = 11.
  device_->dispatch(device_->kernel(kMatmulTilesKernel, w.format),
                    {w.codes, w.scales, w.biases, {&x}, {&y}, {&expert_order_}, {&expert_tiles_},
                     {has_bias ? &bias : nullptr}},
                    push, groups_of(w.rows, 32), tiles);
}

// router_rows choose the experts while the experts themselves read normed_, so the caller can
// route on differently normed rows. normed_ must stay untouched until the shared expert has run
// too.
void DecoderGpu::run_experts(const Layer& l, const Buffer& router_rows, int n) {
  const int h = config_.hidden_size;
  const int k = config_.num_experts_per_tok;
  const int pairs = n * k;
  matmul(l.router, router_rows, n, router_logits_);
  const auto flag = [](const Buffer& b) { return b.handle() != VK_NULL_HANDLE ? 1u : 0u; };
  const auto bound = [](const Buffer& b) { return b.handle() != VK_NULL_HANDLE ? &b : nullptr; };
  // Writes k expert ids and weights for each token, so pair p belongs to token p / k. Group counts
  // of 0 are raised to 1, which treats all experts as a single group.
  const MoeRoutePush route{static_cast<std::uint32_t>(n),
          static_cast<std::uint32_t>(config_.num_experts),
          static_cast<std::uint32_t>(k),
          static_cast<std::uint32_t>(config_.routing),
          config_.norm_topk_prob ? 1u : 0u,
          flag(l.router_bias),
          flag(l.correction),
          flag(l.expert_scale),
          static_cast<std::uint32_t>(std::max(config_.n_group, 1)),
          static_cast<std::uint32_t>(std::max(config_.topk_group, 1)),
          config_.routed_scaling_factor,
          config_.group_mask_neg_inf ? 1u : 0u};
  device_->dispatch(device_->kernel(kMoeRouteKernel),
                    {{&router_logits_}, {&expert_ids_}, {&expert_weights_}, {bound(l.router_bias)},
                     {bound(l.correction)}, {bound(l.expert_scale)}},
                    route, groups_of(static_cast<std::uint64_t>(n), kKernelThreads));

  if (n >= grouped_min_tokens_) {
    // Many tokens: pairs grouped by expert, each expert's weights read once
    // per tile of up to 32 of its pairs.
    const MoeSortPush sort{static_cast<std::uint32_t>(pairs), static_cast<std::uint32_t>(config_.num_experts)};
    // Needs the finished expert ids and must precede the three tiled products, which read its
    // order and tiles.
    device_->dispatch(device_->kernel(kMoeSortKernel), {{&expert_ids_}, {&expert_order_}, {&expert_tiles_}}, sort, 1);
    tiled(l.expert_gate, normed_, pairs, true, l.expert_gate_bias, expert_gate_);
    tiled(l.expert_up, normed_, pairs, true, l.expert_up_bias, expert_up_);
    glu(expert_gate_, expert_up_, static_cast<std::uint32_t>(pairs * config_.moe_intermediate_size));
    tiled(l.expert_down, expert_gate_, pairs, false, l.expert_down_bias, expert_out_);
  } else {
    // With few tokens, pairs seldom share an expert, so each one fetches its own matrix and the
    // sort is skipped.
    gather(l.expert_gate, normed_, expert_ids_, pairs, true, l.expert_gate_bias, expert_gate_, 0, 0);
    gather(l.expert_up, normed_, expert_ids_, pairs, true, l.expert_up_bias, expert_up_, 0, 0);
    glu(expert_gate_, expert_up_, static_cast<std::uint32_t>(pairs * config_.moe_intermediate_size));
    gather(l.expert_down, expert_gate_, expert_ids_, pairs, false, l.expert_down_bias, expert_out_, 0, 0);
  }

  const bool shared = config_.shared_expert_intermediate_size > 0;
  if (shared) {
    // gate_ and up_ are free here because the routed experts use expert_gate_ and expert_up_.
    matmul(l.shared_gate, normed_, n, gate_);
    matmul(l.shared_up, normed_, n, up_);
    glu(gate_, up_, static_cast<std::uint32_t>(n * config_.shared_expert_intermediate_size));
    matmul(l.shared_down, gate_, n, shared_out_);
    if (config_.shared_expert_gate) matmul(l.shared_expert_gate, normed_, n, shared_gate_out_);
  }
  const auto count = static_cast<std::uint32_t>(n * h);
  // Weights each token's k expert rows into one row of branch_, and adds the shared expert's row
  // where there is one, scaled by its gate if the model has that.
  const MoeCombinePush combine{count, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(k), shared ? 1u : 0u,
            config_.shared_expert_gate ? 1u : 0u};
  const std::uint32_t groups = groups_of(count, kKernelThreads);
  device_->dispatch(device_->kernel(kMoeCombineKernel),
                    {{&expert_out_}, {&expert_weights_}, {&branch_}, {shared ? &shared_out_ : nullptr},
                     {config_.shared_expert_gate ? &shared_gate_out_ : nullptr}},
                    combine, std::min(groups, kSpan), groups_of(groups, kSpan));
}

}  // namespace nerrin::gpu

namespace nerrin {

// Returns the first thing found that this decoder cannot run, worded to follow "does not run" in
// the constructor's message, or an empty string when there is none.
std::string gpu_decoder_gap(const DecoderConfig& c) {
  if (c.kv_lora_rank > 0) {
    if (c.kv_lora_rank > 640) return "a latent rank over 640";
    if (c.kv_lora_rank + c.qk_rope_head_dim > 1024) return "latent rows over 1024 values";
    // The rotary part is turned in pairs, and set_latent_cache halves its width to form them.
    if (c.qk_rope_head_dim % 2 != 0) return "an odd rotary width";
  }
  if (c.num_experts > 512) return "more than 512 experts";
  if (c.n_group > 32) return "more than 32 expert groups";
  if (c.rope_magnitude != 1.0f) return "a rotary attention factor";
  if (!c.nope_layers.empty()) return "layers without rotary positions";
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    if (c.is_linear(i)) {
      if (c.linear_conv_kernel_dim < 2 || c.linear_conv_kernel_dim > 8) return "linear attention with this many taps";
      if (c.linear_key_head_dim > 256) return "linear-attention key heads wider than 256";
      // Saved and restored around a verify in one copy dispatch each.
      if (static_cast<std::int64_t>(c.linear_num_value_heads) * c.linear_value_head_dim * c.linear_key_head_dim >
          65535LL * 64)
        return "linear-attention states over 4194240 values";
      // The remaining limits concern head widths and key/value grouping, which linear layers do
      // not use.
      continue;
    }
    if (c.head_dim_of(i) > 512) return "heads wider than 512";
    // The test for less than one head comes first so that the remainder is not taken by zero. 32
    // heads over 8 pass; 32 over 5 do not.
    if (c.kv_heads_of(i) < 1 || c.num_attention_heads % c.kv_heads_of(i) != 0) return "this head grouping";
  }
  return "";
}

}  // namespace nerrin
