#version 450
// The experts' mix: out[t][d] = shared[t][d] (times the sigmoid of the
// token's shared gate, when there is one) + the sum over the token's slots j,
// in slot order, of weights[t k + j] * slots[t k + j][d].
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Slots { float slots[]; };
layout(std430, binding = 1) readonly buffer Weights { float weights[]; };
layout(std430, binding = 2) writeonly buffer Out { float result[]; };
layout(std430, binding = 3) readonly buffer Shared { float shared_rows[]; };
layout(std430, binding = 4) readonly buffer SharedGate { float shared_gate[]; };
layout(push_constant) uniform Push { uint count; uint cols; uint k; uint has_shared; uint has_shared_gate; } p;

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i >= p.count) return;
  uint t = i / p.cols;
  uint d = i % p.cols;
  float acc = 0.0;
  if (p.has_shared != 0u) {
    acc = shared_rows[i];
    if (p.has_shared_gate != 0u) acc *= 1.0 / (1.0 + exp(-shared_gate[t]));
  }
  for (uint j = 0u; j < p.k; ++j) acc += weights[t * p.k + j] * slots[(t * p.k + j) * p.cols + d];
  result[i] = acc;
}
