#version 450
// Average pooling of a grid of rows (d values each, `cols` rows to a grid
// row) in windows of win x win: out[cell][e] = scale x the window's mean,
// cells counted row by row over cols / win columns; then, with
// `standardize`, (value - bias[e]) x std_scale[e].
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) writeonly buffer Y { float y[]; };
layout(std430, binding = 2) readonly buffer StdBias { float std_bias[]; };
layout(std430, binding = 3) readonly buffer StdScale { float std_scale[]; };
layout(push_constant) uniform Push { uint d; uint cols; uint win; float scale; uint standardize; } p;

void main() {
  uint e = gl_GlobalInvocationID.x;
  uint cell = gl_WorkGroupID.y;
  if (e >= p.d) return;
  uint k = p.cols / p.win;
  uint py = cell / k;
  uint px = cell % k;
  float sum = 0.0;
  for (uint wy = 0u; wy < p.win; ++wy)
    for (uint wx = 0u; wx < p.win; ++wx) sum += x[((py * p.win + wy) * p.cols + px * p.win + wx) * p.d + e];
  float v = sum * (1.0 / float(p.win * p.win)) * p.scale;
  if (p.standardize != 0u) v = (v - std_bias[e]) * std_scale[e];
  y[cell * p.d + e] = v;
}
