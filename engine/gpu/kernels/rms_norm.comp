#version 450
// y = x / sqrt(mean(x^2) + eps) per row of d values, times (offset + w) when
// a weight is bound. One workgroup per row; x and y may be the same rows.
// Rows are counted from in_row of x and out_row of y, stride floats apart
// (0: d).
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer W { float w[]; };
layout(std430, binding = 2) buffer Y { float y[]; };
layout(push_constant) uniform Push {
  uint d; float eps; float offset; uint weighted; uint row_span; uint rows; uint in_row; uint out_row; uint stride;
} p;

shared float partial[64];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint row = gl_WorkGroupID.y * p.row_span + gl_WorkGroupID.x;
  if (row >= p.rows) return;
  uint stride = p.stride != 0u ? p.stride : p.d;
  uint base = (p.in_row + row) * stride;
  uint out_base = (p.out_row + row) * stride;
  float sum = 0.0;
  for (uint i = lane; i < p.d; i += 64u) sum += x[base + i] * x[base + i];
  partial[lane] = sum;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) partial[lane] += partial[lane + s];
    barrier();
  }
  float scale = 1.0 / sqrt(partial[0] / float(p.d) + p.eps);
  for (uint i = lane; i < p.d; i += 64u) {
    float v = x[base + i] * scale;
    y[out_base + i] = p.weighted != 0u ? v * (p.offset + w[i]) : v;
  }
}
