#version 450
// Routing: each token's k experts and their weights from its router logits,
// one invocation per token. Ties go to the lower expert index, equal group
// scores drop the lower group first, and an expert index never leaves
// [0, experts), NaN logits included.
// mode 0: softmax over all experts (renormalised over the chosen with
//         norm_topk); 1: softmax over the chosen; 2: sigmoid scores chosen
//         with a correction bias, groups scored by their two best.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Logits { float logits[]; };
layout(std430, binding = 1) buffer Ids { int ids[]; };
layout(std430, binding = 2) writeonly buffer Weights { float weights[]; };
layout(std430, binding = 3) readonly buffer RouterBias { float router_bias[]; };
layout(std430, binding = 4) readonly buffer Correction { float correction[]; };
layout(std430, binding = 5) readonly buffer ExpertScale { float expert_scale[]; };
layout(push_constant) uniform Push {
  uint n; uint experts; uint k; uint mode; uint norm_topk; uint has_bias; uint has_correction; uint has_scale;
  uint groups; uint topk_groups; float scaling; uint exclude;
} p;

const uint kMaxGroups = 32u;
const float kInf = 1.0 / 0.0;

uint base;
float top;  // the largest logit (softmax modes)

float score(uint e) {
  float l = logits[base + e];
  return p.mode == 2u ? 1.0 / (1.0 + exp(-l)) : exp(l - top);
}

float selection(uint e) {
  return p.mode == 2u && p.has_correction != 0u ? score(e) + correction[e] : score(e);
}

void main() {
  uint t = gl_GlobalInvocationID.x;
  if (t >= p.n) return;
  base = t * p.experts;
  if (p.has_bias != 0u)
    for (uint e = 0u; e < p.experts; ++e) logits[base + e] += router_bias[e];
  top = -kInf;
  for (uint e = 0u; e < p.experts; ++e) top = max(top, logits[base + e]);
  float total = 0.0;
  if (p.mode != 2u)
    for (uint e = 0u; e < p.experts; ++e) total += score(e);

  bool dropped[kMaxGroups];
  for (uint g = 0u; g < kMaxGroups; ++g) dropped[g] = false;
  uint per_group = p.experts / max(p.groups, 1u);
  if (p.groups > 1u) {
    float group_score[kMaxGroups];
    for (uint g = 0u; g < p.groups; ++g) {
      float first = -kInf, second = -kInf;
      for (uint e = g * per_group; e < (g + 1u) * per_group; ++e) {
        float v = selection(e);
        if (v > first) {
          second = first;
          first = v;
        } else if (v > second) {
          second = v;
        }
      }
      group_score[g] = p.mode == 2u && per_group > 1u ? first + second : first;
    }
    for (uint i = 0u; i + p.topk_groups < p.groups; ++i) {
      uint lowest = kMaxGroups;
      for (uint g = 0u; g < p.groups; ++g)
        if (!dropped[g] && (lowest == kMaxGroups || group_score[g] < group_score[lowest])) lowest = g;
      if (lowest < kMaxGroups) dropped[lowest] = true;
    }
  }
  // The selection value of a dropped group's experts: below every softmax
  // score; for sigmoid scores 0, or never with exclude.
  float dropped_value = p.mode != 2u ? -1.0 : (p.exclude != 0u ? -kInf : 0.0);

  float kept = 0.0;
  for (uint j = 0u; j < p.k; ++j) {
    uint best = p.experts;
    float best_value = 0.0;
    for (uint e = 0u; e < p.experts; ++e) {
      bool taken = false;
      for (uint i = 0u; i < j; ++i) taken = taken || uint(ids[t * p.k + i]) == e;
      if (taken) continue;
      float v = p.groups > 1u && dropped[e / per_group] ? dropped_value : selection(e);
      if (best == p.experts || v > best_value) {
        best = e;
        best_value = v;
      }
    }
    best = min(best, p.experts - 1u);
    ids[t * p.k + j] = int(best);
    kept += score(best);
  }
  float scale;
  if (p.mode == 2u)
    scale = (p.k > 1u && p.norm_topk != 0u ? 1.0 / kept : 1.0) * p.scaling;
  else
    scale = (p.mode == 1u || p.norm_topk != 0u ? 1.0 / kept : 1.0 / total) * p.scaling;
  for (uint j = 0u; j < p.k; ++j) {
    uint e = uint(ids[t * p.k + j]);
    float w = scale * score(e);
    if (p.has_scale != 0u) w *= expert_scale[e];
    weights[t * p.k + j] = w;
  }
}
