/*
 * Attaches a one-layer multi-token-prediction head to a decoder's weights. bind_mtp finds the
 * head's tensors in a drafter directory or in the model's own checkpoint, rejects configurations
 * the head cannot share, and binds through a scratch DecoderWeights whose layer tables have one
 * more entry. The extended tables stay in the caller's configuration, and the finished head is
 * moved into weights.mtp as the last step.
 */
#include "engine/core/error.h"
#include "engine/model/config_reading.h"
#include "engine/model/layer_tensors.h"

namespace nerrin {
namespace {

// The drafter must predict for exactly this model's geometry.
void check_drafter_matches(const std::string& drafter_dir, const Json& drafter, const Json& model) {
  const Json& d = text_config_of(drafter);
  const Json& m = text_config_of(model);
  for (const char* key : {"hidden_size", "vocab_size", "num_attention_heads", "num_key_value_heads",
                          "head_dim", "intermediate_size", "num_experts", "moe_intermediate_size"}) {
    // A key absent from both sides reads as -1 twice and passes; a key absent from one side only
    // differs from any real size and fails.
    if (d.int_or(key, -1) != m.int_or(key, -1)) {
      fail("nerrin: " + drafter_dir + ": the drafter's " + key + " does not match the model's");
    }
  }
}

void shift_norm(std::vector<float>& norm, float delta) {
  for (float& v : norm) v += delta;
}

}  // namespace

// An empty drafter_dir means the head is looked for in the model's own checkpoint.
void bind_mtp(DecoderWeights& weights, const std::string& drafter_dir, bool conv_kernel_middle) {
  DecoderConfig& c = weights.config;
  const std::string& a = c.architecture;

  DecoderWeights scratch;
  scratch.config_json = weights.config_json;
  scratch.checkpoint = weights.checkpoint;
  std::string prefix = "mtp.";
  // The model's own head follows conv_kernel_middle; a separate drafter is always taken to hold
  // norms with the offset folded in.
  bool stored_with_offset = conv_kernel_middle;
  if (!drafter_dir.empty()) {
    Json drafter = Json::parse(read_text_file(drafter_dir + "/config.json"));
    const std::string type = drafter.string_or("model_type", "");
    if (type != "qwen3_5_mtp") {
      fail("nerrin: " + drafter_dir + ": expected a qwen3_5_mtp drafter, not '" + type + "'");
    }
    check_drafter_matches(drafter_dir, drafter, weights.config_json);
    scratch.config_json = std::move(drafter);
    scratch.checkpoint = std::make_shared<Checkpoint>(Checkpoint::open_directory(drafter_dir));
    // A drafter names its tensors from the root: fc.weight, not mtp.fc.weight.
    prefix.clear();
    stored_with_offset = true;
  } else if (!weights.checkpoint->find("mtp.fc.weight")) {
    // Returning before the architecture checks lets a model of another family without a head pass
    // through unchanged.
    return;
  }

  if (a != "qwen3_5" && a != "qwen3_5_moe" && a != "qwen3_next") {
    fail_config(a, ": multi-token prediction heads are read for Qwen3.5 and Qwen3-Next only");
  }
  const Json& text = text_config_of(weights.config_json);
  // The key defaults to 1 when absent, so the tensors are searched for a second layer as well.
  if (text.int_or("mtp_num_hidden_layers", 1) != 1 ||
      scratch.checkpoint->find(prefix + "layers.1.input_layernorm.weight")) {
    fail_config(a, ": only a one-layer MTP head is supported");
  }
  if (const Json* own = text.find("mtp_use_dedicated_embeddings"); is_bool(own) && own->as_bool()) {
    fail_config(a, ": an MTP head's own embeddings are not supported");
  }
  const bool routed = scratch.checkpoint->find(prefix + "layers.0.mlp.gate.weight") != nullptr;
  if (routed != !c.expert_layers.empty()) {
    fail_config(a, ": the MTP head's MLP must match the decoder's layers");
  }
  // These tables are looked up by layer and get no entry for the head below.
  if (!c.layer_head_dim.empty() || !c.layer_kv_heads.empty() || !c.layer_intermediate_size.empty() ||
      !c.kv_source_layer.empty() || !c.k_eq_v_layers.empty()) {
    fail_config(a, ": per-layer geometry is not supported with an MTP head");
  }

  // The head layer sits after the last decoder layer and needs its own cache slot.
  c.linear_layers.push_back(false);
  c.sliding_layers.push_back(false);
  if (routed) c.expert_layers.push_back(true);
  c.mtp_layers = 1;
  // Copied after the pushes, so that the index c.num_hidden_layers given to bind_layer, one past
  // the last decoder layer, is covered.
  scratch.config = c;
  scratch.config.weight_prefix.clear();

  const LayerTensors t(scratch);
  DecoderWeights::Mtp head;
  head.layer = bind_layer(scratch, prefix + "layers.0", c.num_hidden_layers, conv_kernel_middle);
  head.fc = t.matrix(prefix + "fc");
  // fc maps twice the hidden size down to the hidden size: {64, 128} for a hidden size of 64.
  if (!has_shape(head.fc, c.hidden_size, 2 * int64_t{c.hidden_size})) fail_config(a, ": mtp fc shape");
  head.pre_fc_norm_embedding = t.vec(prefix + "pre_fc_norm_embedding", c.hidden_size);
  head.pre_fc_norm_hidden = t.vec(prefix + "pre_fc_norm_hidden", c.hidden_size);
  head.norm = t.vec(prefix + "norm", c.hidden_size);

  // Bring the head's norm weights to the model's convention: stored with the
  // +1 folded in, or plain.
  float delta = 0.0f;
  // A stored 1.02 becomes 0.02 when the model has a norm offset; a plain 0.02 becomes 1.02 when it
  // has none. In the other two cases the conventions agree.
  if (stored_with_offset && c.norm_offset != 0.0f) delta = -1.0f;
  if (!stored_with_offset && c.norm_offset == 0.0f) delta = 1.0f;
  if (delta != 0.0f) {
    for (auto* norm : {&head.layer.input_norm, &head.layer.pre_mlp_norm, &head.layer.q_norm,
                       &head.layer.k_norm, &head.pre_fc_norm_embedding, &head.pre_fc_norm_hidden,
                       &head.norm}) {
      shift_norm(*norm, delta);
    }
  }
  head.source = drafter_dir.empty() ? "checkpoint" : drafter_dir;
  // Sharing ownership keeps the head's checkpoint open after scratch is gone.
  head.checkpoint = scratch.checkpoint;
  weights.mtp = std::move(head);
}

}  // namespace nerrin
