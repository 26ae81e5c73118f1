#version 450
// The gated delta rule, token by token: per value head h a dk x dv state S
// with S_t = g_t S_(t-1) + beta_t (v_t - g_t S_(t-1) k_t) k_t^T and output
// o_t = S_t q_t. One workgroup per (value column j, head h): its lanes hold
// column j of the state (dk values, at most 4 a lane), stored contiguously
// at ((h dv) + j) dk, and update it in place. Rows are counted from row
// `row` of the pass.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Mixed { float mixed[]; };
layout(std430, binding = 1) readonly buffer Beta { float beta[]; };
layout(std430, binding = 2) readonly buffer Decay { float decay[]; };
layout(std430, binding = 3) buffer State { float state[]; };
layout(std430, binding = 4) writeonly buffer Out { float result[]; };
layout(push_constant) uniform Push {
  uint key_heads; uint value_heads; uint key_dim; uint value_dim; uint channels; uint n; uint row;
} p;

const uint kPerLane = 4u;  // key dimensions of up to 256
shared float partial[64];

float lane_sum(float v) {
  uint lane = gl_LocalInvocationID.x;
  partial[lane] = v;
  barrier();
  for (uint s = 32u; s > 0u; s >>= 1) {
    if (lane < s) partial[lane] += partial[lane + s];
    barrier();
  }
  float total = partial[0];
  barrier();
  return total;
}

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint j = gl_WorkGroupID.x;
  uint h = gl_WorkGroupID.y;
  uint kh = h / (p.value_heads / p.key_heads);
  uint key_width = p.key_heads * p.key_dim;
  uint column = (h * p.value_dim + j) * p.key_dim;
  float s[kPerLane];
  for (uint r = 0u; r < kPerLane; ++r) {
    uint i = lane + 64u * r;
    s[r] = i < p.key_dim ? state[column + i] : 0.0;
  }
  for (uint pass_t = 0u; pass_t < p.n; ++pass_t) {
    uint t = p.row + pass_t;
    uint row = t * p.channels;
    float g = decay[t * p.value_heads + h];
    float b = beta[t * p.value_heads + h];
    float read = 0.0;
    for (uint r = 0u; r < kPerLane; ++r) {
      uint i = lane + 64u * r;
      s[r] *= g;
      if (i < p.key_dim) read += s[r] * mixed[row + key_width + kh * p.key_dim + i];
    }
    float delta = (mixed[row + 2u * key_width + h * p.value_dim + j] - lane_sum(read)) * b;
    float out_part = 0.0;
    for (uint r = 0u; r < kPerLane; ++r) {
      uint i = lane + 64u * r;
      if (i < p.key_dim) {
        s[r] = fma(mixed[row + key_width + kh * p.key_dim + i], delta, s[r]);
        out_part += s[r] * mixed[row + kh * p.key_dim + i];
      }
    }
    float o = lane_sum(out_part);
    if (lane == 0u) result[(t * p.value_heads + h) * p.value_dim + j] = o;
  }
  for (uint r = 0u; r < kPerLane; ++r) {
    uint i = lane + 64u * r;
    if (i < p.key_dim) state[column + i] = s[r];
  }
}
