#version 450
// Copies n rows of keys and values (from row `row` of the pass on) into the
// cache rows of positions first .. first + n - 1 (a ring of `capacity` rows).
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer K { float k[]; };
layout(std430, binding = 1) readonly buffer V { float v[]; };
layout(std430, binding = 2) writeonly buffer KC { float key_cache[]; };
layout(std430, binding = 3) writeonly buffer VC { float value_cache[]; };
layout(push_constant) uniform Push { uint width; uint first; uint capacity; uint row; } p;

void main() {
  uint i = gl_GlobalInvocationID.x;
  uint t = gl_WorkGroupID.y;
  if (i >= p.width) return;
  uint slot = (p.first + t) % p.capacity;
  key_cache[slot * p.width + i] = k[(p.row + t) * p.width + i];
  value_cache[slot * p.width + i] = v[(p.row + t) * p.width + i];
}
