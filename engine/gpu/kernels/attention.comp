#version 450
// Causal attention of one query row and head over the cached positions it
// sees, as one softmax kept online over chunks of 64 positions: each lane
// scores one position of the chunk, then each lane accumulates its own
// output dimensions. Supports a sliding window, a logit soft cap and
// per-head sink logits. Scores use d dimensions; the output takes the first
// value_d of each value row (latent attention scores over the whole latent
// row but mixes only its compressed part). With `visible` set every row
// sees keys 0 to visible - 1 (an image tower's attention). With `has_limits`
// set row t sees up to position limits[t] (the rows of an image block see the
// whole block, later rows of the pass included). Query rows are counted from
// row `row` of the pass (a batched step attends row by row).
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Q { float q[]; };
layout(std430, binding = 1) readonly buffer KC { float key_cache[]; };
layout(std430, binding = 2) readonly buffer VC { float value_cache[]; };
layout(std430, binding = 3) writeonly buffer O { float o[]; };
layout(std430, binding = 4) readonly buffer S { float sinks[]; };
layout(std430, binding = 5) readonly buffer L { int limits[]; };
layout(push_constant) uniform Push {
  uint heads; uint group; uint d; uint width; uint first_position; uint window; uint capacity;
  float scale; float cap; uint has_sinks; uint value_d; uint visible; uint has_limits; uint row;
} p;

const uint kMaxDims = 10u;  // output dimensions per lane: up to 640
shared float qs[1024];      // scored dimensions: up to 1024
shared float weights[64];
shared float partial[64];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint head = gl_WorkGroupID.x;
  uint t = p.row + gl_WorkGroupID.y;
  uint kv = head / p.group;
  uint qbase = (t * p.heads + head) * p.d;
  uint obase = (t * p.heads + head) * p.value_d;
  for (uint i = lane; i < p.d; i += 64u) qs[i] = q[qbase + i];
  barrier();
  int position = p.visible != 0u ? int(p.visible) - 1 : int(p.first_position + gl_WorkGroupID.y);
  int first = p.window > 0u ? max(position - int(p.window) + 1, 0) : 0;
  int last = p.has_limits != 0u ? limits[t] : position;
  float m = -1.0 / 0.0;
  float l = 0.0;
  float acc[kMaxDims];
  for (uint i = 0u; i < kMaxDims; ++i) acc[i] = 0.0;
  for (int start = first; start <= last; start += 64) {
    int j = start + int(lane);
    float s = -1.0 / 0.0;
    if (j <= last) {
      uint row = (uint(j) % p.capacity) * p.width + kv * p.d;
      float dotv = 0.0;
      for (uint i = 0u; i < p.d; ++i) dotv += qs[i] * key_cache[row + i];
      s = dotv * p.scale;
      if (p.cap > 0.0) s = p.cap * tanh(s / p.cap);
    }
    partial[lane] = s;
    barrier();
    for (uint h = 32u; h > 0u; h >>= 1) {
      if (lane < h) partial[lane] = max(partial[lane], partial[lane + h]);
      barrier();
    }
    float mn = max(m, partial[0]);
    barrier();
    float e = j <= last ? exp(s - mn) : 0.0;
    weights[lane] = e;
    partial[lane] = e;
    barrier();
    for (uint h = 32u; h > 0u; h >>= 1) {
      if (lane < h) partial[lane] += partial[lane + h];
      barrier();
    }
    float correction = exp(m - mn);
    l = l * correction + partial[0];
    m = mn;
    int count = min(64, last - start + 1);
    for (uint i = 0u; i < kMaxDims; ++i) {
      uint dim = lane + 64u * i;
      if (dim >= p.value_d) break;
      float a = acc[i] * correction;
      for (int r = 0; r < count; ++r)
        a += weights[r] * value_cache[(uint(start + r) % p.capacity) * p.width + kv * p.value_d + dim];
      acc[i] = a;
    }
    barrier();
  }
  if (p.has_sinks != 0u) {
    float sink = sinks[head];
    float mn = max(m, sink);
    float correction = exp(m - mn);
    l = l * correction + exp(sink - mn);
    for (uint i = 0u; i < kMaxDims; ++i) acc[i] *= correction;
  }
  for (uint i = 0u; i < kMaxDims; ++i) {
    uint dim = lane + 64u * i;
    if (dim < p.value_d) o[obase + dim] = acc[i] / l;
  }
}
