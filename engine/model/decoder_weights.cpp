/*
 * Loads a decoder model from a directory: load() parses the configuration, maps the checkpoint,
 * settles the name prefixes and norm offset, then binds the embeddings, head, final norm, layers
 * and MTP head in turn. The order matters because later steps read configuration fields such as
 * weight_prefix and norm_offset that earlier ones write. Model-level matrices of the wrong shape
 * end the load with an error naming the architecture. Byte accounting, interleaving and the MXFP4
 * test walk a layer through for_each_matrix and handle the matrices it leaves out themselves.
 */
#include "engine/model/decoder_weights.h"

#include <cmath>
#include <fstream>

#include "engine/core/error.h"
#include "engine/core/product_kernels.h"
#include "engine/model/config_reading.h"
#include "engine/model/layer_tensors.h"

namespace nerrin {
namespace {

// End-of-sequence ids of generation_config.json, when the directory has one.
void read_generation_config(const std::string& dir, DecoderConfig& config) {
  const std::string path = dir + "/generation_config.json";
  if (!std::ifstream(path, std::ios::binary).is_open()) return;
  const Json generation = Json::parse(read_text_file(path));
  if (generation.kind != Json::Kind::Object) fail("nerrin: generation_config.json must be an object");
  std::vector<int32_t> ids = eos_ids(generation, generation);
  // An empty list leaves the ids from config.json in force, so a file with only other keys changes
  // nothing.
  if (!ids.empty()) config.eos_token_ids = std::move(ids);
}

// The layout of linear-attention conv weights: [channels, kernel, 1] (true,
// norm weights already hold the +1) or [channels, 1, kernel].
bool read_conv_layout(DecoderWeights& w, const std::string& model_prefix) {
  DecoderConfig& c = w.config;
  for (int32_t i = 0; i < c.num_hidden_layers; ++i) {
    // The first linear-attention layer decides for the whole model: the loop returns as soon as it
    // has looked at one.
    if (!c.is_linear(i)) continue;
    const TensorView& conv = w.checkpoint->get(c.weight_prefix + model_prefix + "layers." +
                                               std::to_string(i) + ".linear_attn.conv1d.weight");
    // Exactly one of the last two dimensions must be 1. [64, 4, 1] passes; [64, 2, 2] and [64, 1,
    // 1] give equal flags and fail, since the layout could not be told.
    if (conv.shape.size() != 3 || (conv.shape[1] == 1) == (conv.shape[2] == 1)) {
      fail_config(c.architecture, ": conv1d shape");
    }
    const bool kernel_middle = conv.shape[2] == 1;
    // adjust_final_norm reads this, so the layout has to be known before the norm is folded. A
    // model without linear attention keeps the offset its configuration came with.
    c.norm_offset = kernel_middle ? 0.0f : 1.0f;
    return kernel_middle;
  }
  return false;
}

void bind_output_head(DecoderWeights& w, const LayerTensors& t) {
  const DecoderConfig& c = w.config;
  if (t.has("lm_head.weight")) {
    w.lm_head = t.matrix("lm_head");
  } else if (w.checkpoint->find("lm_head.weight")) {
    w.lm_head = bind_linear(*w.checkpoint, w.config_json, "lm_head", "lm_head");
  } else {
    const Json& text = text_config_of(w.config_json);
    // Only a boolean false forbids tying. A missing key, or the string "false", still falls back
    // to the embedding.
    if (const Json* tie = text.find("tie_word_embeddings"); is_bool(tie) && !tie->as_bool()) {
      fail_config(c.architecture, ": tie_word_embeddings is false but the checkpoint has no lm_head");
    }
    // The head becomes a second view of the embedding, whose shape load() has already checked; the
    // early return therefore skips the test below.
    w.lm_head = w.embed_tokens;
    w.tied_embeddings = true;
    return;
  }
  // The decoders write vocab_size logits from hidden_size inputs: a head of any
  // other shape would read or write past those rows.
  if (!has_shape(w.lm_head, c.vocab_size, c.hidden_size)) {
    fail_config(c.architecture, ": lm_head shape mismatch");
  }
}

// Folds output_multiplier into the final norm, leaving values to which norm_offset is still added
// later. With offset 1, multiplier 0.5 and a stored 2, the plain case gives 2 * 0.5 - 1 = 0 and
// the other (2 + 1) * 0.5 - 1 = 0.5. A multiplier of 1 skips the second form, because adding and
// subtracting the offset could round away low bits.
void adjust_final_norm(DecoderWeights& w) {
  const DecoderConfig& c = w.config;
  const float o = c.norm_offset;
  const float m = c.output_multiplier;
  if (c.final_norm_plain) {
    for (float& v : w.norm) v = std::fma(v, m, -o);
  } else if (m != 1.0f) {
    for (float& v : w.norm) v = std::fma(v + o, m, -o);
  }
}

void bind_per_layer_inputs(DecoderWeights& w, const LayerTensors& t, const std::string& model_prefix) {
  const DecoderConfig& c = w.config;
  const int64_t p = c.per_layer_input_size;
  const int64_t all = p * c.num_hidden_layers;
  w.embed_tokens_per_layer = t.matrix(model_prefix + "embed_tokens_per_layer");
  w.per_layer_model_projection = t.matrix(model_prefix + "per_layer_model_projection");
  w.per_layer_projection_norm = t.vec(model_prefix + "per_layer_projection_norm", p);
  // The per-layer table may have its own vocabulary size; vocab_size is only the default.
  const int64_t vocab = text_config_of(w.config_json).int_or("vocab_size_per_layer_input", c.vocab_size);
  if (!has_shape(w.embed_tokens_per_layer, vocab, all)) {
    fail_config(c.architecture, ": embed_tokens_per_layer shape mismatch");
  }
  if (!has_shape(w.per_layer_model_projection, all, c.hidden_size)) {
    fail_config(c.architecture, ": per_layer_model_projection shape mismatch");
  }
}

// Layer is a template parameter so that const and mutable layers share one list. The expert lists
// and unembed_out are not visited; a new Linear member has to be added here to be counted.
template <typename Layer, typename Visit>
void for_each_matrix(Layer& l, Visit&& visit) {
  for (auto* m :
       {&l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj,
        &l.attn_gate_proj, &l.router, &l.shared_gate_proj, &l.shared_up_proj, &l.shared_down_proj,
        &l.q_a_proj, &l.kv_a_proj, &l.kv_b_proj, &l.in_proj_qkv, &l.in_proj_z, &l.in_proj_b,
        &l.in_proj_a, &l.in_proj_qkvz, &l.in_proj_ba, &l.out_proj, &l.shared_expert_gate,
        &l.per_layer_input_gate, &l.per_layer_projection}) {
    visit(*m);
  }
  for (auto& m : l.embed_q) visit(m);
}

// The matrices of a decode step that may take interleaved codes: those
// still without them that this CPU's few-input products read them for.
template <typename Weights, typename Visit>
void for_each_matrix_to_interleave(Weights& w, Visit&& visit) {
  auto take = [&visit](auto& m) {
    // Filling and byte counting share this test, so the estimate covers the matrices that would
    // get codes. A matrix that already has them is skipped, which makes a second call do nothing.
    if (m.interleaved_codes == nullptr && reads_interleaved_codes(m)) visit(m);
  };
  take(w.lm_head);
  take(w.per_layer_model_projection);
  for (auto& l : w.layers) for_each_matrix(l, take);
}

bool is_mxfp4(const Linear& m) { return m.bits != 0 && m.mxfp4 != 0; }

}  // namespace

std::shared_ptr<DecoderWeights> DecoderWeights::load(const std::string& dir,
                                                     const std::string& drafter_dir) {
  auto w = std::make_shared<DecoderWeights>();
  w->config_json = Json::parse(read_text_file(dir + "/config.json"));
  w->config = DecoderConfig::from_json(w->config_json);
  DecoderConfig& c = w->config;
  read_generation_config(dir, c);

  if (const Json* q = w->config_json.find("quantization_config"); is_object(q)) {
    if (q->string_or("quant_method", "") == "fp8") {
      fail_config(c.architecture,
                  ": fp8 checkpoints are not supported; convert to MLX (or BF16) first");
    }
  }
  w->checkpoint = std::make_shared<Checkpoint>(Checkpoint::open_directory(dir));

  if (w->checkpoint->find("language_model.model.embed_tokens.weight")) {
    c.weight_prefix = "language_model.";
  }
  // The nested layout is looked up under weight_prefix, so that prefix must be settled first.
  const std::string model_prefix =
      w->checkpoint->find(c.weight_prefix + "model.language_model.embed_tokens.weight")
          ? "model.language_model."
          : "model.";
  const bool kernel_middle = read_conv_layout(*w, model_prefix);

  const LayerTensors t(*w);
  w->embed_tokens = t.matrix(model_prefix + "embed_tokens");
  if (!has_shape(w->embed_tokens, c.vocab_size, c.hidden_size)) {
    fail_config(c.architecture, ": embed_tokens shape mismatch");
  }
  bind_output_head(*w, t);
  w->norm = t.vec(model_prefix + "norm", c.hidden_size);
  adjust_final_norm(*w);
  if (c.per_layer_input_size > 0) bind_per_layer_inputs(*w, t, model_prefix);

  for (int32_t i = 0; i < c.num_hidden_layers; ++i) {
    w->layers.push_back(bind_layer(*w, model_prefix + "layers." + std::to_string(i), i, kernel_middle));
  }
  bind_mtp(*w, drafter_dir, kernel_middle);
  return w;
}

int64_t DecoderWeights::matrix_bytes() const {
  int64_t total = 0;
  auto add = [&total](const Linear& m) { total += static_cast<int64_t>(m.weight_bytes()); };
  add(embed_tokens);
  // A tied head views the embedding's bytes, which are already in the total.
  if (!tied_embeddings) add(lm_head);
  add(embed_tokens_per_layer);
  add(per_layer_model_projection);
  for (const DecoderLayer& l : layers) {
    for_each_matrix(l, add);
    for (const auto* list : {&l.expert_gate, &l.expert_up, &l.expert_down}) {
      for (const Linear& m : *list) add(m);
    }
    // Without kv_b_proj the value views are matrices of their own; with it they
    // are row slices of kv_b_proj, already counted.
    if (l.kv_b_proj.rows == 0) {
      for (const Linear& m : l.unembed_out) add(m);
    }
  }
  return total;
}

bool interleaves_for_few_inputs(const LoadOptions& options) { return options.max_sequences >= 2 && options.decode_int8; }

void DecoderWeights::interleave_for_few_inputs() {
  for_each_matrix_to_interleave(*this, [this](Linear& m) {
    // The deque does not move its elements as it grows, so pointers handed to earlier matrices
    // stay valid.
    m.interleaved_codes = interleaved_codes.emplace_back(interleave_codes(m)).data();
  });
}

int64_t DecoderWeights::interleaved_code_bytes() const {
  int64_t total = 0;
  // Only whole groups of eight rows count, at half a byte per column: 20 rows of 64 columns give
  // 16 * 32 = 512 bytes.
  for_each_matrix_to_interleave(*this, [&total](const Linear& m) { total += m.rows / 8 * 8 * (m.cols / 2); });
  return total;
}

bool DecoderWeights::dense_mxfp4() const {
  bool found = false;
  auto check = [&found](const Linear& m) { found = found || is_mxfp4(m); };
  for (const Linear* m : {&embed_tokens, &lm_head, &embed_tokens_per_layer, &per_layer_model_projection}) {
    check(*m);
  }
  for (const DecoderLayer& l : layers) {
    for_each_matrix(l, check);
    // Expert matrices are left out on purpose, but the value views are not part of for_each_matrix
    // and need their own pass.
    for (const Linear& m : l.unembed_out) check(m);
  }
  return found;
}

}  // namespace nerrin
