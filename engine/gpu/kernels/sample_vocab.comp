#version 450
// Seeded sampling with temperature, min-p, top-k and top-p, drawing the
// same noise as the CPU sampler: thresholds are order keys of the logits,
// found by bisection over keys (no sort), and the draw is Gumbel-max over
// the kept ids with one Philox-4x32-10 block per four ids.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Logits { float logits[]; };
layout(std430, binding = 1) writeonly buffer Token { int token[]; };
layout(std430, binding = 2) writeonly buffer History { int history[]; };
layout(push_constant) uniform Push {
  uint vocab; uint history_index; float inv_temperature; float top_p; uint top_k; float log_min_p;
  uint seed_lo; uint seed_hi; uint row;
} p;

shared float reduce_f[64];
shared uint reduce_u[64];
shared float best_score[64];
shared uint best_id[64];

uint order_key(float v) {
  uint bits = floatBitsToUint(v);
  return (bits & 0x80000000u) != 0u ? ~bits : (bits | 0x80000000u);
}

float sum_all(float v) {
  uint lane = gl_LocalInvocationID.x;
  reduce_f[lane] = v;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) reduce_f[lane] += reduce_f[lane + s];
    barrier();
  }
  float total = reduce_f[0];
  barrier();
  return total;
}

float max_all(float v) {
  uint lane = gl_LocalInvocationID.x;
  reduce_f[lane] = v;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) reduce_f[lane] = max(reduce_f[lane], reduce_f[lane + s]);
    barrier();
  }
  float total = reduce_f[0];
  barrier();
  return total;
}

uint count_all(uint v) {
  uint lane = gl_LocalInvocationID.x;
  reduce_u[lane] = v;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) reduce_u[lane] += reduce_u[lane + s];
    barrier();
  }
  uint total = reduce_u[0];
  barrier();
  return total;
}

uvec4 philox(uvec4 c, uvec2 k) {
  for (int round = 0; round < 10; ++round) {
    uint hi0, lo0, hi1, lo1;
    umulExtended(0xD2511F53u, c.x, hi0, lo0);
    umulExtended(0xCD9E8D57u, c.z, hi1, lo1);
    c = uvec4(hi1 ^ c.y ^ k.x, lo1, hi0 ^ c.w ^ k.y, lo0);
    k += uvec2(0x9E3779B9u, 0xBB67AE85u);
  }
  return c;
}

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint base = p.row * p.vocab;
  float local_max = -1.0 / 0.0;
  for (uint i = lane; i < p.vocab; i += 64u) local_max = max(local_max, logits[base + i]);
  float m = max_all(local_max);
  uint top = order_key(m);
  uint threshold = 0u;
  if (!isinf(p.log_min_p)) threshold = max(threshold, order_key(m + p.log_min_p));
  if (p.top_k > 0u && p.top_k < p.vocab) {
    uint lo = threshold, hi = top;
    while (lo < hi) {
      uint mid = lo + (hi - lo) / 2u;
      uint above = 0u;
      for (uint i = lane; i < p.vocab; i += 64u) above += order_key(logits[base + i]) > mid ? 1u : 0u;
      if (count_all(above) < p.top_k) hi = mid;
      else lo = mid + 1u;
    }
    threshold = lo;
  }
  if (p.top_p < 1.0) {
    float z = 0.0;
    for (uint i = lane; i < p.vocab; i += 64u) z += exp(logits[base + i] - m);
    float target = p.top_p * sum_all(z);
    uint lo = threshold, hi = top;
    while (lo < hi) {
      uint mid = lo + (hi - lo) / 2u;
      float mass = 0.0;
      for (uint i = lane; i < p.vocab; i += 64u) {
        float v = logits[base + i];
        if (order_key(v) > mid) mass += exp(v - m);
      }
      if (sum_all(mass) < target) hi = mid;
      else lo = mid + 1u;
    }
    threshold = lo;
  }
  float score = 0.0;
  uint id = 0x7FFFFFFFu;
  for (uint block = lane; block * 4u < p.vocab; block += 64u) {
    uint first = block * 4u;
    uint last = min(first + 4u, p.vocab);
    bool any = false;
    for (uint i = first; i < last; ++i) any = any || order_key(logits[base + i]) >= threshold;
    if (!any) continue;
    uvec4 words = philox(uvec4(block, p.history_index, 0x6E657272u, 0u), uvec2(p.seed_lo, p.seed_hi));
    for (uint i = first; i < last; ++i) {
      float v = logits[base + i];
      if (order_key(v) < threshold) continue;
      float u = (float(words[i - first] >> 9) + 0.5) * (1.0 / 8388608.0);
      float s = fma(v, p.inv_temperature, -log(-log(u)));
      if (id == 0x7FFFFFFFu || s > score) {
        score = s;
        id = i;
      }
    }
  }
  best_score[lane] = score;
  best_id[lane] = id;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) {
      uint other = best_id[lane + s];
      float v = best_score[lane + s];
      bool better = other != 0x7FFFFFFFu &&
                    (best_id[lane] == 0x7FFFFFFFu || v > best_score[lane] || (v == best_score[lane] && other < best_id[lane]));
      if (better) {
        best_score[lane] = v;
        best_id[lane] = other;
      }
    }
    barrier();
  }
  if (lane == 0u) {
    int chosen = best_id[0] == 0x7FFFFFFFu ? 0 : int(best_id[0]);
    token[0] = chosen;
    history[p.history_index] = chosen;
  }
}
