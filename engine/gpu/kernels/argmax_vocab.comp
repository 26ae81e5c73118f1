#version 450
// Greedy choice: the id of the largest logit, ties to the lowest id; a NaN
// never wins. The id goes to the token buffer and to history[history_index].
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Logits { float logits[]; };
layout(std430, binding = 1) writeonly buffer Token { int token[]; };
layout(std430, binding = 2) writeonly buffer History { int history[]; };
layout(push_constant) uniform Push { uint vocab; uint history_index; uint row; } p;

shared float best_value[64];
shared uint best_id[64];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint base = p.row * p.vocab;
  float value = -1.0 / 0.0;
  uint id = 0x7FFFFFFFu;
  for (uint i = lane; i < p.vocab; i += 64u)
    if (logits[base + i] > value) {
      value = logits[base + i];
      id = i;
    }
  best_value[lane] = value;
  best_id[lane] = id;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) {
      float v = best_value[lane + s];
      uint other = best_id[lane + s];
      if (v > best_value[lane] || (v == best_value[lane] && other < best_id[lane])) {
        best_value[lane] = v;
        best_id[lane] = other;
      }
    }
    barrier();
  }
  if (lane == 0u) {
    // No logit above negative infinity: the CPU sampler's answer, id 0.
    int chosen = best_id[0] == 0x7FFFFFFFu ? 0 : int(best_id[0]);
    token[0] = chosen;
    history[p.history_index] = chosen;
  }
}
