#version 450
// Average pooling of a side x side grid of rows (d values each) in windows of
// win x win: out[(py k + px)][e] = the mean over the window at (py, px),
// with k = side / win.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) writeonly buffer Y { float y[]; };
layout(push_constant) uniform Push { uint d; uint side; uint win; } p;

void main() {
  uint e = gl_GlobalInvocationID.x;
  uint cell = gl_WorkGroupID.y;
  if (e >= p.d) return;
  uint k = p.side / p.win;
  uint py = cell / k;
  uint px = cell % k;
  float sum = 0.0;
  for (uint wy = 0u; wy < p.win; ++wy)
    for (uint wx = 0u; wx < p.win; ++wx) sum += x[((py * p.win + wy) * p.side + px * p.win + wx) * p.d + e];
  y[cell * p.d + e] = sum * (1.0 / float(p.win * p.win));
}
