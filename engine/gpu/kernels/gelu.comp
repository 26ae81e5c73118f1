#version 450
// x = gelu_tanh(x) in place, with the inner cubic term as one fused
// multiply-add, as on the CPU.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer X { float x[]; };
layout(push_constant) uniform Push { uint count; } p;

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i >= p.count) return;
  float v = x[i];
  float u = fma((v * 0.044715) * v, v, v);
  x[i] = (0.5 * v) * (tanh(u * 0.7978846) + 1.0);
}
