#version 450
// a[i] *= act(b[i]) with act the sigmoid (kind 0) or SiLU (kind 1): the
// attention output gate and the linear-attention output gate.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer A { float a[]; };
layout(std430, binding = 1) readonly buffer B { float b[]; };
layout(push_constant) uniform Push { uint count; uint kind; } p;

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i >= p.count) return;
  float g = b[i];
  float s = 1.0 / (1.0 + exp(-g));
  a[i] *= p.kind == 1u ? g * s : s;
}
