#version 450
// x = cap * tanh(x / cap).
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer X { float x[]; };
layout(push_constant) uniform Push { uint count; float cap; } p;

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i < p.count) x[i] = p.cap * tanh(x[i] / p.cap);
}
