#version 450
// a[i] *= factor: a layer's output scalar and the per-layer inputs' scales.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer A { float a[]; };
layout(push_constant) uniform Push { uint count; float factor; } p;

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i < p.count) a[i] *= p.factor;
}
