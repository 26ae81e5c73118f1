#version 450
// The gated MLP activation, in place over the gate rows.
// kind 0: gelu_tanh(g) * u; 1: silu(g) * u; 2: clamped SwiGLU.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Gate { float gate[]; };
layout(std430, binding = 1) readonly buffer Up { float up[]; };
layout(push_constant) uniform Push { uint count; uint kind; float limit; } p;

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i >= p.count) return;
  float g = gate[i];
  float u = up[i];
  float r;
  if (p.kind == 0u) {
    r = u * ((0.5 * g) * (1.0 + tanh(0.7978846 * (g + (g * (0.044715 * g)) * g))));
  } else if (p.kind == 2u) {
    float gc = g > p.limit ? p.limit : g;
    float uc = clamp(u, -p.limit, p.limit);
    r = (uc + 1.0) * (gc / (1.0 + exp(-1.702 * gc)));
  } else {
    r = u * (g / (1.0 + exp(-g)));
  }
  gate[i] = r;
}
