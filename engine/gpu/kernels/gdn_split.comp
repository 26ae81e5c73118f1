#version 450
// The fused linear-attention projections taken apart: per key head a
// projection row holds [q (dk) | k (dk) | r value heads | r gate heads] and
// a gate row [r b | r a]; q, k and v go to the mixed row (all q heads, then
// all k heads, then all value heads), z, b and a to their own rows.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Qkvz { float qkvz[]; };
layout(std430, binding = 1) readonly buffer Ba { float ba[]; };
layout(std430, binding = 2) writeonly buffer Mixed { float mixed[]; };
layout(std430, binding = 3) writeonly buffer Z { float z[]; };
layout(std430, binding = 4) writeonly buffer Beta { float beta[]; };
layout(std430, binding = 5) writeonly buffer Decay { float decay[]; };
layout(push_constant) uniform Push { uint key_heads; uint key_dim; uint ratio; uint value_dim; } p;

void main() {
  uint x = gl_GlobalInvocationID.x;
  uint t = gl_WorkGroupID.y;
  uint rv = p.ratio * p.value_dim;
  uint group = 2u * p.key_dim + 2u * rv + 2u * p.ratio;
  if (x >= p.key_heads * group) return;
  uint kh = x / group;
  uint e = x % group;
  uint key_width = p.key_heads * p.key_dim;
  uint channels = 2u * key_width + p.key_heads * rv;
  uint fused = p.key_heads * (2u * p.key_dim + 2u * rv);
  uint vh = p.key_heads * p.ratio;
  if (e < 2u * p.key_dim + 2u * rv) {
    float v = qkvz[t * fused + kh * (2u * p.key_dim + 2u * rv) + e];
    if (e < p.key_dim)
      mixed[t * channels + kh * p.key_dim + e] = v;
    else if (e < 2u * p.key_dim)
      mixed[t * channels + key_width + kh * p.key_dim + e - p.key_dim] = v;
    else if (e < 2u * p.key_dim + rv)
      mixed[t * channels + 2u * key_width + kh * rv + e - 2u * p.key_dim] = v;
    else
      z[t * vh * p.value_dim + kh * rv + e - 2u * p.key_dim - rv] = v;
  } else {
    uint g = e - 2u * p.key_dim - 2u * rv;  // within this key head's [r b | r a]
    float v = ba[t * 2u * vh + kh * 2u * p.ratio + g];
    if (g < p.ratio)
      beta[t * vh + kh * p.ratio + g] = v;
    else
      decay[t * vh + kh * p.ratio + g - p.ratio] = v;
  }
}
