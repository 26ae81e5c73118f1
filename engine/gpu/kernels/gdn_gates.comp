#version 450
// Write strength and decay per (row, value head), in place:
// beta = sigmoid(b); decay = exp(-A[h] softplus(a + dt_bias[h])).
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Beta { float beta[]; };
layout(std430, binding = 1) buffer Decay { float decay[]; };
layout(std430, binding = 2) readonly buffer Rates { float rates[]; };
layout(std430, binding = 3) readonly buffer DtBias { float dt_bias[]; };
layout(push_constant) uniform Push { uint value_heads; uint count; } p;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= p.count) return;
  uint h = i % p.value_heads;
  beta[i] = 1.0 / (1.0 + exp(-beta[i]));
  float x = decay[i] + dt_bias[h];
  float softplus = x > 0.0 ? x + log(1.0 + exp(-x)) : log(1.0 + exp(x));
  decay[i] = exp(-rates[h] * softplus);
}
