/*
 * Turns a checkpoint directory into a checked vision config and the tensors of the tower. load
 * calls from_json first, so the sizes it uses to name and check tensors have already been
 * validated against each other. The family number, derived from model_type, then decides which
 * config keys, tensor names and biases are expected. Problems end in fail, which does not return:
 * pixel_bound has no return after it, and later steps rely on earlier checks having passed.
 */
#include <cmath>

#include "engine/core/error.h"
#include "engine/vision/preprocessing.h"
#include "engine/vision/qwen_vision.h"
#include "engine/vision/select_tower.h"
#include "engine/vision/tensor_reading.h"

namespace nerrin {
namespace {

// A fallback of 0 makes the key required, because 0 fails the check; a positive fallback makes it
// optional. The upper bound keeps the cast from losing bits.
std::int32_t positive(const Json& object, const char* key, std::int64_t fallback, const std::string& tower) {
  const std::int64_t v = object.int_or(key, fallback);
  if (v <= 0 || v > INT32_MAX) fail("nerrin: " + tower + ": " + key + " must be positive");
  return static_cast<std::int32_t>(v);
}

// Accepts strictly increasing indexes from 0 to depth - 1; a missing or null list means none. At
// depth 27, [8,16,24] passes, while [8,8] and [27] fail.
std::vector<std::int32_t> block_list(const Json* value, std::int32_t depth, const std::string& message) {
  std::vector<std::int32_t> out;
  if (value == nullptr || value->kind == Json::Kind::Null) return out;
  if (value->kind != Json::Kind::Array) fail("nerrin: " + message);
  for (const Json& entry : value->array) {
    const std::int64_t v = entry.as_int();
    if (v < 0 || v >= depth || (!out.empty() && v <= out.back())) fail("nerrin: " + message);
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

// The direct key wins over the size object, and a null there counts as absent. So a null
// min_pixels with size.shortest_edge 3136 gives 3136.
std::int64_t pixel_bound(const Json& pp, const char* key, const char* size_key, const std::string& tower) {
  if (const Json* v = pp.find(key); v != nullptr && v->kind != Json::Kind::Null) return v->as_int();
  if (const Json* size = pp.find("size"); size != nullptr && size->kind == Json::Kind::Object) {
    if (const Json* v = size->find(size_key)) return v->as_int();
  }
  fail("nerrin: " + tower + ": preprocessor_config.json gives no " + size_key);
}

}  // namespace

Qwen35VisionConfig Qwen35VisionConfig::from_json(const Json& config, const Json* preprocessor) {
  if (!is_qwen3_5_vision(config)) {
    fail("nerrin: config.json has no Qwen3.5, Qwen3-VL, Qwen2.5-VL or Qwen2-VL vision_config");
  }
  const Json& vc = config.at("vision_config");
  const std::string model_type = config.string_or("model_type", "");
  Qwen35VisionConfig c;
  // Whatever else is_qwen3_5_vision accepted becomes family 0.
  c.family = model_type == "qwen2_5_vl" ? 1 : model_type == "qwen2_vl" ? 2 : 0;
  const std::string tower = c.family == 0 ? "qwen3_5 vision" : model_type + " vision";
  const char* activation = c.family == 0 ? "gelu_pytorch_tanh" : c.family == 1 ? "silu" : "quick_gelu";
  const std::string act = vc.string_or("hidden_act", activation);
  // hidden_act may be left out, but if present it must name the one activation its family uses.
  if (act != activation) fail("nerrin: " + tower + ": unsupported activation " + act);
  if (vc.int_or("in_channels", vc.int_or("in_chans", 3)) != 3) fail("nerrin: " + tower + ": images must have 3 channels");
  c.depth = positive(vc, "depth", 0, tower);
  // depth has to be read before this, since it bounds the indexes.
  c.deepstack_indexes = block_list(vc.find("deepstack_visual_indexes"), c.depth,
                                   tower + ": deepstack_visual_indexes must be increasing blocks of the tower");
  if (!c.deepstack_indexes.empty() && model_type != "qwen3_vl" && model_type != "qwen3_vl_moe") {
    fail("nerrin: " + tower + ": deepstack features are Qwen3-VL's, not " + model_type + "'s");
  }
  // In family 2, hidden_size means the output width, so the tower width comes from embed_dim and
  // the MLP width from a ratio: 16 * 1.5 = 24.
  if (c.family == 2) {
    c.hidden_size = positive(vc, "embed_dim", 0, tower);
    const double product = vc.number_or("mlp_ratio", 4.0) * c.hidden_size;
    // Written as !(product >= 1) so that NaN is refused too. The range test has to precede the
    // cast below.
    if (!(product >= 1) || product != std::floor(product) || product > INT32_MAX) {
      fail("nerrin: " + tower + ": embed_dim * mlp_ratio must be a whole number");
    }
    c.intermediate_size = static_cast<std::int32_t>(product);
  } else {
    c.hidden_size = positive(vc, "hidden_size", 0, tower);
    c.intermediate_size = positive(vc, "intermediate_size", 0, tower);
  }
  c.num_heads = positive(vc, "num_heads", 0, tower);
  c.patch_size = positive(vc, "patch_size", c.family == 0 ? 16 : 14, tower);
  c.temporal_patch_size = positive(vc, "temporal_patch_size", 2, tower);
  c.spatial_merge_size = positive(vc, "spatial_merge_size", 2, tower);
  if (c.family == 1) {
    const std::int64_t window = positive(vc, "window_size", 112, tower);
    // Converts pixels to merged tokens, rounding down: 112 / (2 * 14) = 4. A window of 20 gives 0
    // and is refused. The 64-bit product cannot overflow.
    c.window_tokens = static_cast<std::int32_t>(window / (static_cast<std::int64_t>(c.spatial_merge_size) * c.patch_size));
    if (c.window_tokens < 1) fail("nerrin: " + tower + ": window_size must cover a merged token");
    c.full_attention_blocks = block_list(vc.find("fullatt_block_indexes"), c.depth,
                                         tower + ": fullatt_block_indexes must be increasing blocks of the tower");
  }
  if (c.family != 0) {
    if (const Json* rope = vc.find("rope_parameters"); rope != nullptr && rope->kind == Json::Kind::Object) {
      if (rope->string_or("rope_type", "axial") != "axial" || rope->number_or("rope_theta", 10000) != 10000) {
        fail("nerrin: " + tower + ": only axial 2-D RoPE with theta 10000 is supported");
      }
    }
  } else {
    const std::int32_t n = positive(vc, "num_position_embeddings", 0, tower);
    // Rounds the root, then squares it to prove it exact: 2304 gives 48, while 2300 also rounds to
    // 48 but 48 * 48 differs from it.
    c.position_side = static_cast<std::int32_t>(std::round(std::sqrt(static_cast<double>(n))));
    if (static_cast<std::int64_t>(c.position_side) * c.position_side != n) {
      fail("nerrin: " + tower + ": num_position_embeddings must be a square");
    }
  }
  // Half of each head rotates by row and half by column, and each half needs pairs of values,
  // hence the multiple of 4. A width of 16 with 8 heads leaves 2 and fails.
  if (c.hidden_size % c.num_heads != 0 || (c.hidden_size / c.num_heads) % 4 != 0) {
    fail("nerrin: " + tower + ": the head size must be a multiple of 4");
  }
  c.out_hidden_size = positive(vc, c.family == 2 ? "hidden_size" : "out_hidden_size", 0, tower);
  const Json* text = config.find("text_config");
  const bool text_object = text != nullptr && text->kind == Json::Kind::Object;
  // Families 1 and 2 may keep the text model's hidden_size at the top level of the config; family
  // 0 must have a text_config. The widths must match for image features to stand in for text
  // embeddings.
  if (!text_object && c.family == 0) fail("nerrin: " + tower + ": out_hidden_size must be the text model's hidden_size");
  if ((text_object ? *text : config).at("hidden_size").as_int() != c.out_hidden_size) {
    fail("nerrin: " + tower + ": out_hidden_size must be the text model's hidden_size");
  }
  c.image_token_id = static_cast<std::int32_t>(config.at("image_token_id").as_int());
  if (preprocessor == nullptr) fail("nerrin: " + tower + ": the checkpoint has no preprocessor_config.json");
  const Json& pp = *preprocessor;
  c.min_pixels = pixel_bound(pp, "min_pixels", "shortest_edge", tower);
  c.max_pixels = pixel_bound(pp, "max_pixels", "longest_edge", tower);
  if (c.min_pixels < 1 || c.max_pixels < c.min_pixels) fail("nerrin: " + tower + ": bad pixel bounds");
  // Each absent key defaults to the value from vision_config, so only a contradiction fails.
  if (pp.int_or("patch_size", c.patch_size) != c.patch_size ||
      pp.int_or("temporal_patch_size", c.temporal_patch_size) != c.temporal_patch_size ||
      pp.int_or("merge_size", c.spatial_merge_size) != c.spatial_merge_size) {
    fail("nerrin: " + tower + ": the processor's patch geometry does not match vision_config");
  }
  vision::read_clip_normalization(pp, tower, c.rescale_factor, c.image_mean, c.image_std, nullptr);
  return c;
}

std::shared_ptr<const Qwen35VisionWeights> Qwen35VisionWeights::load(const std::string& dir, const Json& config) {
  using vision::read_floats;
  const std::optional<Json> preprocessor = vision::read_optional_json(dir + "/preprocessor_config.json");
  auto w = std::make_shared<Qwen35VisionWeights>();
  w->config = Qwen35VisionConfig::from_json(config, preprocessor ? &*preprocessor : nullptr);
  const Qwen35VisionConfig& c = w->config;
  const std::string model_type = config.string_or("model_type", "");
  const std::string tower = c.family == 0 ? "qwen3_5 vision" : model_type + " vision";
  w->checkpoint = std::make_shared<Checkpoint>(Checkpoint::open_directory(dir));
  const Checkpoint& ck = *w->checkpoint;
  // Finds the tensor prefix by probing for the patch embedding, with "visual" as the fallback when
  // neither of the other names exists.
  std::string P = "visual";
  if (ck.find("vision_tower.patch_embed.proj.weight") != nullptr) {
    P = "vision_tower";
  } else if (ck.find("model.visual.patch_embed.proj.weight") != nullptr) {
    P = "model.visual";
  }
  const std::int64_t h = c.hidden_size, I = c.intermediate_size, m = c.spatial_merge_size;
  // M is the width of one merged token, m * m patches side by side: 16 * 2 * 2 = 64.
  const std::int64_t M = h * m * m, O = c.out_hidden_size;
  // rows is the output width and cols the input width, so the bias has rows entries. It goes out
  // through the reference while the matrix is returned.
  auto bind = [&](const std::string& name, std::int64_t rows, std::int64_t cols, std::vector<float>& bias) {
    Linear linear = vision::bind_checked(ck, config, name, rows, cols);
    bias = read_floats(ck, name + ".bias", rows);
    return linear;
  };
  w->patch_weight =
      vision::still_patch_weights(ck, P + ".patch_embed.proj.weight", h, c.patch_size, c.temporal_patch_size);
  if (c.family == 0) {
    w->patch_bias = read_floats(ck, P + ".patch_embed.proj.bias", h);
    const std::int64_t S2 = static_cast<std::int64_t>(c.position_side) * c.position_side;
    w->position_embedding = read_floats(ck, P + ".pos_embed.weight", S2 * h);
    // The element count alone would also accept a transposed table, so the shape is compared as
    // well.
    if (ck.get(P + ".pos_embed.weight").shape != std::vector<std::int64_t>{S2, h}) {
      fail("nerrin: " + P + ".pos_embed.weight: unexpected shape");
    }
  }
  for (std::int32_t i = 0; i < c.depth; ++i) {
    const std::string B = P + ".blocks." + std::to_string(i);
    Layer L;
    L.norm1_weight = read_floats(ck, B + ".norm1.weight", h);
    L.norm2_weight = read_floats(ck, B + ".norm2.weight", h);
    // One matrix yields query, key and value together, hence 3 * h outputs.
    L.qkv = bind(B + ".attn.qkv", 3 * h, h, L.qkv_bias);
    L.proj = bind(B + ".attn.proj", h, h, L.proj_bias);
    // The gated MLP has three matrices, and this family's norms carry no bias, so norm1_bias and
    // norm2_bias stay empty.
    if (c.family == 1) {
      L.gate = bind(B + ".mlp.gate_proj", I, h, L.gate_bias);
      L.up = bind(B + ".mlp.up_proj", I, h, L.up_bias);
      L.down = bind(B + ".mlp.down_proj", h, I, L.down_bias);
    } else {
      L.norm1_bias = read_floats(ck, B + ".norm1.bias", h);
      L.norm2_bias = read_floats(ck, B + ".norm2.bias", h);
      const std::string F = B + (c.family == 0 ? ".mlp.linear_fc" : ".mlp.fc");
      L.fc1 = bind(F + "1", I, h, L.fc1_bias);
      L.fc2 = bind(F + "2", h, I, L.fc2_bias);
    }
    w->layers.push_back(std::move(L));
  }
  // Blocks count from 0, so one numbered depth means the config describes a shorter tower than the
  // checkpoint holds. Without this check the surplus would be dropped silently.
  if (ck.find(P + ".blocks." + std::to_string(c.depth) + ".norm1.weight") != nullptr) {
    fail("nerrin: " + tower + ": the checkpoint has more blocks than depth");
  }
  // width is h when patches are normalized one by one, as in the main merger, and M when the
  // joined token is, as in the deepstack mergers.
  auto read_merger = [&](const std::string& Q, std::int64_t width) {
    Merger merger;
    merger.norm_weight = read_floats(ck, Q + ".norm.weight", width);
    merger.norm_bias = read_floats(ck, Q + ".norm.bias", width);
    merger.fc1 = bind(Q + ".linear_fc1", M, M, merger.fc1_bias);
    merger.fc2 = bind(Q + ".linear_fc2", O, M, merger.fc2_bias);
    return merger;
  };
  if (c.family == 0) {
    w->merger = read_merger(P + ".merger", h);
  } else {
    w->merger.norm_weight = read_floats(ck, P + ".merger.ln_q.weight", h);
    if (c.family == 2) w->merger.norm_bias = read_floats(ck, P + ".merger.ln_q.bias", h);
    w->merger.fc1 = bind(P + ".merger.mlp.0", M, M, w->merger.fc1_bias);
    w->merger.fc2 = bind(P + ".merger.mlp.2", O, M, w->merger.fc2_bias);
  }
  // k is the place in the list, not the block number: indexes [0,2] load mergers 0 and 1.
  for (std::size_t k = 0; k < c.deepstack_indexes.size(); ++k) {
    w->deepstack_mergers.push_back(read_merger(P + ".deepstack_merger_list." + std::to_string(k), M));
  }
  // With an empty list this probes merger 0, so a checkpoint with deepstack mergers fails when the
  // config names none.
  if (ck.find(P + ".deepstack_merger_list." + std::to_string(c.deepstack_indexes.size()) + ".norm.weight") != nullptr) {
    fail("nerrin: " + tower + ": the checkpoint has more deepstack mergers than deepstack_visual_indexes");
  }
  return w;
}

}  // namespace nerrin
