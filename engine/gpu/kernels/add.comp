#version 450
// a[i] += b[i % period]: a residual (period = count) or a bias per row.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer A { float a[]; };
layout(std430, binding = 1) readonly buffer B { float b[]; };
layout(push_constant) uniform Push { uint count; uint period; } p;

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i < p.count) a[i] += b[i % p.period];
}
