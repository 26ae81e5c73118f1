#version 450
// Unit-length query and key heads of the linear-attention stream: x times
// factor / sqrt(sum x^2 + 1e-6), the factor 1 / sqrt(dk) for the query
// heads (the first key_heads) and 1 for the key heads. One workgroup per
// (head, row).
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Mixed { float mixed[]; };
layout(push_constant) uniform Push { uint key_heads; uint key_dim; uint channels; float q_scale; } p;

shared float partial[64];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint head = gl_WorkGroupID.x;
  uint t = gl_WorkGroupID.y;
  uint base = t * p.channels + head * p.key_dim;
  float sum = 0.0;
  for (uint i = lane; i < p.key_dim; i += 64u) sum += mixed[base + i] * mixed[base + i];
  partial[lane] = sum;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) partial[lane] += partial[lane + s];
    barrier();
  }
  float scale = (head < p.key_heads ? p.q_scale : 1.0) / sqrt(partial[0] + 1e-6);
  for (uint i = lane; i < p.key_dim; i += 64u) mixed[base + i] *= scale;
}
