#version 450
// dst[(dst_row + r) dst_stride + dst_offset + i] += src[r src_stride + src_offset + i]
// for i < width and r < rows: copy_rows, adding instead of replacing.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Src { float src[]; };
layout(std430, binding = 1) buffer Dst { float dst[]; };
layout(push_constant) uniform Push {
  uint width; uint src_stride; uint src_offset; uint dst_stride; uint dst_offset; uint dst_row;
} p;

void main() {
  uint i = gl_GlobalInvocationID.x;
  uint r = gl_WorkGroupID.y;
  if (i >= p.width) return;
  dst[(p.dst_row + r) * p.dst_stride + p.dst_offset + i] += src[r * p.src_stride + p.src_offset + i];
}
