#version 450
// x = gelu(x) in place. kind 0: the tanh form, with the inner cubic term as
// one fused multiply-add, as on the CPU; 1: the exact form through erf;
// 2: the quick form x * sigmoid(1.702 x).
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer X { float x[]; };
layout(push_constant) uniform Push { uint count; uint kind; } p;

// GLSL has no erf: Abramowitz and Stegun 7.1.26, absolute error below
// 1.5e-7, far inside what the towers' float32 sums carry anyway.
float erf_approx(float v) {
  float a = abs(v);
  float t = 1.0 / (1.0 + 0.3275911 * a);
  float poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  float r = 1.0 - poly * exp(-a * a);
  return v < 0.0 ? -r : r;
}

void main() {
  uint i = gl_GlobalInvocationID.y * 32768u * 64u + gl_GlobalInvocationID.x;
  if (i >= p.count) return;
  float v = x[i];
  if (p.kind == 1u) {
    x[i] = 0.5 * v * (1.0 + erf_approx(v * 0.70710678));
  } else if (p.kind == 2u) {
    x[i] = v / (exp(v * -1.702) + 1.0);
  } else {
    float u = fma((v * 0.044715) * v, v, v);
    x[i] = (0.5 * v) * (tanh(u * 0.7978846) + 1.0);
  }
}
