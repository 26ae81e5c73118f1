/*
 * Fills the mixture-of-experts part of a DecoderLayer: router, optional shared expert, and one
 * gate, up and down matrix per expert. bind_experts is the entry point; it looks at which tensor
 * names exist and hands over to the binder for that storage layout. Whatever the layout, the
 * binders leave the same result, three vectors indexed by expert number and, where the model has
 * them, flat bias arrays in the same order. bind_experts then checks the shape of each expert
 * matrix, so the binders need not all do so.
 */
#include <algorithm>

#include "engine/model/config_reading.h"
#include "engine/model/layer_tensors.h"

namespace nerrin {
namespace {

// Ties a tensor name to the layer fields it fills. The pointers to members let one loop in
// bind_separate_experts serve all three projections.
struct Projection {
  const char* name;
  std::vector<Linear> DecoderLayer::*matrices;
  std::vector<float> DecoderLayer::*bias;
};

constexpr Projection kProjections[] = {
    {"gate_proj", &DecoderLayer::expert_gate, &DecoderLayer::expert_gate_bias},
    {"up_proj", &DecoderLayer::expert_up, &DecoderLayer::expert_up_bias},
    {"down_proj", &DecoderLayer::expert_down, &DecoderLayer::expert_down_bias},
};

void bind_shared_expert(const LayerTensors& t, DecoderLayer& layer, const std::string& x) {
  const DecoderConfig& c = t.config();
  const int64_t d = c.hidden_size;
  const int64_t width = c.shared_expert_intermediate_size;
  // The tensor prefix is singular in models whose shared expert has its own gate and plural in the
  // others.
  const std::string s = x + (c.shared_expert_gate ? ".mlp.shared_expert." : ".mlp.shared_experts.");
  layer.shared_gate_proj = t.matrix(s + "gate_proj");
  layer.shared_up_proj = t.matrix(s + "up_proj");
  layer.shared_down_proj = t.matrix(s + "down_proj");
  // Shapes are rows by columns, output by input: gate and up widen d to width, and down brings
  // width back to d.
  if (!has_shape(layer.shared_gate_proj, width, d) || !has_shape(layer.shared_up_proj, width, d) ||
      !has_shape(layer.shared_down_proj, d, width)) {
    fail_config(x, ": shared expert shape");
  }
  if (c.shared_expert_gate) {
    layer.shared_expert_gate = t.matrix(x + ".mlp.shared_expert_gate");
    if (!has_shape(layer.shared_expert_gate, 1, d)) fail_config(x, ": shared_expert_gate shape");
  }
}

void check_expert_count(const std::string& x, size_t count, int64_t experts) {
  if (static_cast<int64_t>(count) != experts) {
    fail_config(x, ": expected " + std::to_string(experts) + " experts");
  }
}

// Reads the digits before the first dot: "5.0.1" gives 5 and true, "4.57.1" gives 4 and false. A
// missing or non-numeric version counts as older. The digit and length tests come before std::stoi
// because it throws on text that is not a number or is out of range.
bool written_by_transformers_5(const Json& config) {
  const std::string version = config.string_or("transformers_version", "");
  const size_t dot = version.find('.');
  const std::string major = version.substr(0, dot);
  return !major.empty() && major.find_first_not_of("0123456789") == std::string::npos && major.size() < 4 &&
         std::stoi(major) >= 5;
}

// Gate and up stored as one [E, 2I, D] tensor (transformers' layout, under
// mlp.experts or, for gemma4, experts): the halves of each expert's rows.
void bind_fused_experts(const LayerTensors& t, DecoderLayer& layer, const std::string& x,
                        const std::string& base) {
  const DecoderConfig& c = t.config();
  const int64_t width = c.moe_intermediate_size;
  // Transformers before 5 wrote Qwen3-VL-MoE's experts transposed, [E, D, 2I];
  // 5 writes them as the other families, [E, 2I, D].
  if (c.architecture == "qwen3_vl_moe" && !written_by_transformers_5(t.weights().config_json)) {
    fail_config(x, ": Transformers' fused, transposed Qwen3-VL-MoE experts are not supported; "
                   "convert with MLX-VLM");
  }
  // Only the rank and the last axis are tested here; the 2 * width rows are tested per expert in
  // the loop below. Biases are refused because this path has nowhere to put them.
  const TensorView* view = t.find(base + "gate_up_proj");
  if (!view || view->shape.size() != 3 || view->shape[2] != c.hidden_size || t.has(base + "gate_up_proj_bias")) {
    // The message shows the shape that was found, or "[]" when the tensor is missing, which is why
    // the loop condition tests view.
    std::string found = "[";
    for (size_t i = 0; view && i < view->shape.size(); ++i) {
      found += (i ? ", " : "") + std::to_string(view->shape[i]);
    }
    fail_config(x, ": experts in the layout " + base.substr(x.size() + 1) + "gate_up_proj " + found + "]" +
                       (t.has(base + "gate_up_proj_bias") ? " with biases" : "") +
                       " are not supported; this build reads gate_up_proj [experts, " +
                       std::to_string(2 * width) + ", " + std::to_string(c.hidden_size) +
                       "] without biases, MLX's stacked switch_mlp/switch_glu experts and one "
                       "tensor per expert");
  }
  for (const Linear& gate_up : t.stacked(base + "gate_up_proj", "")) {
    if (gate_up.rows != 2 * width) fail_config(x, ": expert shape");
    // row_slice takes a first row and a row count. With width 4, rows 0 to 3 become gate and rows
    // 4 to 7 become up.
    layer.expert_gate.push_back(row_slice(gate_up, 0, width));
    layer.expert_up.push_back(row_slice(gate_up, width, width));
  }
  layer.expert_down = t.stacked(base + "down_proj", "");
  // Gate and up grow in pairs, so these two checks give all three vectors the same length.
  // bind_experts depends on that when it indexes up and down by the gate's index.
  check_expert_count(x, layer.expert_gate.size(), c.num_experts);
  check_expert_count(x, layer.expert_down.size(), c.num_experts);
}

// A dense F32 matrix over rows x cols floats kept by the weights.
Linear owned_matrix(const LayerTensors& t, const std::string& name, int64_t rows, int64_t cols,
                    std::vector<float> values) {
  // The values are stored first and the pointer taken afterwards, from their final home. Later
  // additions may move the inner vectors but not their heap buffers, so earlier matrices stay
  // valid. The Linear owns nothing and must not outlive the weights. values must hold rows * cols
  // floats in row-major order.
  t.weights().converted_matrices.push_back(std::move(values));
  Linear m;
  m.name = name;
  m.rows = rows;
  m.cols = cols;
  m.dense = reinterpret_cast<const std::uint8_t*>(t.weights().converted_matrices.back().data());
  m.dense_dtype = DType::F32;
  return m;
}

// Demands an exact match on every axis, and reports a missing tensor separately from a wrong
// shape.
void require_shape(const LayerTensors& t, const std::string& name, const std::vector<int64_t>& shape) {
  const TensorView* view = t.find(name);
  if (!view) fail_config(name, ": missing tensor");
  if (view->shape != shape) {
    std::string want;
    for (int64_t v : shape) want += (want.empty() ? "" : ", ") + std::to_string(v);
    fail_config(name, ": expected shape [" + want + "]");
  }
}

// Transformers' gpt_oss experts: gate_up_proj [E, D, 2I] applied as x @ W,
// gate and up interleaved along the last axis, down_proj [E, I, D], each with
// its bias. Rearranged here into row-major matrices of the products.
void bind_transposed_experts(const LayerTensors& t, DecoderLayer& layer, const std::string& x,
                             const std::string& base) {
  const DecoderConfig& c = t.config();
  const int64_t e_count = c.num_experts, d = c.hidden_size, w = c.moe_intermediate_size;
  // These checks come first because the loops below index the flat arrays by offsets computed from
  // e_count, d and w.
  require_shape(t, base + "gate_up_proj", {e_count, d, 2 * w});
  require_shape(t, base + "gate_up_proj_bias", {e_count, 2 * w});
  require_shape(t, base + "down_proj", {e_count, w, d});
  require_shape(t, base + "down_proj_bias", {e_count, d});
  const std::vector<float> gate_up = t.raw(base + "gate_up_proj", e_count * d * 2 * w);
  const std::vector<float> gate_up_bias = t.raw(base + "gate_up_proj_bias", e_count * 2 * w);
  const std::vector<float> down = t.raw(base + "down_proj", e_count * w * d);
  // The down bias is already one run of d values per expert, so it is used as stored; the gate and
  // up biases must first be separated.
  layer.expert_down_bias = t.raw(base + "down_proj_bias", e_count * d);
  for (int64_t e = 0; e < e_count; ++e) {
    std::vector<float> gate(static_cast<size_t>(w * d)), up(gate.size()), down_t(gate.size());
    const float* src = gate_up.data() + e * d * 2 * w;
    for (int64_t j = 0; j < w; ++j) {
      for (int64_t k = 0; k < d; ++k) {
        // Transposes and de-interleaves in one step: even source columns are gate, odd ones up.
        // With d = 3 and w = 2, j = 1 and k = 2 read src[10] into gate[5] and src[11] into up[5].
        gate[j * d + k] = src[k * 2 * w + 2 * j];
        up[j * d + k] = src[k * 2 * w + 2 * j + 1];
      }
      // Appending in order of e, then j, puts expert e's biases at e * w, the layout
      // bind_separate_experts also produces.
      layer.expert_gate_bias.push_back(gate_up_bias[e * 2 * w + 2 * j]);
      layer.expert_up_bias.push_back(gate_up_bias[e * 2 * w + 2 * j + 1]);
    }
    const float* dsrc = down.data() + e * w * d;
    for (int64_t r = 0; r < d; ++r) {
      // A plain transpose from [I, D] to [D, I]: with d = 3 and w = 2, dsrc[2] (j = 0, r = 2)
      // lands in down_t[4].
      for (int64_t j = 0; j < w; ++j) down_t[r * w + j] = dsrc[j * d + r];
    }
    const std::string n = base + std::to_string(e);
    layer.expert_gate.push_back(owned_matrix(t, n + ".gate_proj", w, d, std::move(gate)));
    layer.expert_up.push_back(owned_matrix(t, n + ".up_proj", w, d, std::move(up)));
    layer.expert_down.push_back(owned_matrix(t, n + ".down_proj", d, w, std::move(down_t)));
  }
}

// One stacked [E, rows, cols] tensor per projection, or one tensor per expert.
void bind_separate_experts(const LayerTensors& t, DecoderLayer& layer, const std::string& x) {
  const DecoderConfig& c = t.config();
  const int64_t experts = c.num_experts;
  for (const Projection& proj : kProjections) {
    std::string base;
    // The first layout that has the stacked weight wins, and the search is repeated for each
    // projection. If none matches, base stays empty, which from here on means one tensor per
    // expert.
    for (const char* layout : {".mlp.switch_mlp.", ".mlp.experts.", ".experts.switch_glu."}) {
      if (t.has(x + layout + proj.name + ".weight")) {
        base = x + layout + proj.name;
        break;
      }
    }
    std::vector<Linear>& matrices = layer.*proj.matrices;
    if (!base.empty()) {
      matrices = t.stacked(base, ".weight");
    } else {
      // Ascending order makes the position in the vector equal to the expert number.
      for (int64_t e = 0; e < experts; ++e) {
        matrices.push_back(t.matrix(x + ".mlp.experts." + std::to_string(e) + "." + proj.name));
      }
    }
    check_expert_count(x, matrices.size(), experts);

    std::vector<float>& bias = layer.*proj.bias;
    if (c.expert_biases) {
      const int64_t rows = matrices.empty() ? 0 : matrices.front().rows;
      if (!base.empty()) {
        bias = t.bias(base, rows * experts);
      } else {
        // Per-expert biases are joined into the same flat form as a stacked tensor. With 4 rows,
        // expert 2 fills entries 8 to 11.
        bias.assign(static_cast<size_t>(rows * experts), 0.0f);
        for (int64_t e = 0; e < experts; ++e) {
          const std::vector<float> one =
              t.bias(x + ".mlp.experts." + std::to_string(e) + "." + proj.name, rows);
          std::copy(one.begin(), one.end(), bias.begin() + e * rows);
        }
      }
    } else if (t.has(base.empty() ? x + ".mlp.experts.0." + proj.name + ".bias" : base + ".bias")) {
      // The checkpoint has a bias the config does not announce. Loading stops, since leaving it
      // out would change the expert's output. For separate tensors only expert 0 is probed.
      fail_config(x, ": unexpected expert bias for " + c.architecture);
    }
  }
}

}  // namespace

// The layer's expert vectors should be empty on entry, since several binders append to them.
void bind_experts(const DecoderWeights& weights, DecoderLayer& layer, const std::string& x) {
  const LayerTensors t(weights);
  const DecoderConfig& c = weights.config;
  const int64_t d = c.hidden_size;
  const int64_t experts = c.num_experts;

  const std::string router = x + "." + c.router_name;
  layer.router = t.matrix(router);
  // One row per expert, so the router yields one score for each.
  if (!has_shape(layer.router, experts, d)) fail_config(x, ": router shape");
  if (c.router_bias) layer.router_bias = t.bias(router, experts);
  // Only grouped sigmoid routing has this correction, one value per expert.
  if (c.routing == Routing::grouped_sigmoid) {
    layer.score_correction_bias = t.raw(router + ".e_score_correction_bias", experts);
  }
  if (c.shared_expert_intermediate_size >= 1) bind_shared_expert(t, layer, x);

  // Biased experts are tested first because both layouts contain gate_up_proj. Sent to
  // bind_fused_experts, they would be rejected for their bias tensor.
  if (c.expert_biases && t.has(x + ".mlp.experts.gate_up_proj_bias")) {
    bind_transposed_experts(t, layer, x, x + ".mlp.experts.");
  } else if (t.has(x + ".mlp.experts.gate_up_proj")) {
    bind_fused_experts(t, layer, x, x + ".mlp.experts.");
  } else if (t.has(x + ".experts.gate_up_proj")) {
    bind_fused_experts(t, layer, x, x + ".experts.");
  } else {
    bind_separate_experts(t, layer, x);
  }

  // This is where matrices from bind_separate_experts, and the fused down matrices, first have
  // their rows and columns checked against the config.
  const int64_t width = c.moe_intermediate_size;
  for (size_t e = 0; e < layer.expert_gate.size(); ++e) {
    if (!has_shape(layer.expert_gate[e], width, d) || !has_shape(layer.expert_up[e], width, d) ||
        !has_shape(layer.expert_down[e], d, width)) {
      fail_config(x, ": expert shape");
    }
  }
}

}  // namespace nerrin
