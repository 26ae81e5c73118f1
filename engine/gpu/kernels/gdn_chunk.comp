#version 450
// The gated delta rule of gdn_recurrence regrouped over chunks of 8 tokens
// (the WY form), for long passes: per chunk, 8 x 8 products replace the
// per-token reductions. One workgroup per 8 value columns (from 8 x group
// on) of value head h; its 64 lanes are the cells (i, c) of the 8 x 8
// matrices, and the columns' state (DK key dimensions each) sits in shared
// memory. For a chunk with log decays c (inclusive prefix sums), G = exp(c),
// A = strictly lower diag(beta) K K^T, T = (I + A)^-1, E_ij = exp(c_i - c_j)
// for j <= i:
//   D = (T o E) diag(beta) V - diag(G) T diag(beta) K S0    (the deltas)
//   O = diag(G) Q S0 + ((Q K^T) o E) D
//   S = G_last S0 + K^T diag(exp(c_last - c_j)) D
// Rows past the pass count as zero. Same bindings and parameters as
// gdn_recurrence (from row 0 of the pass); the value width must be a
// multiple of 8.
layout(local_size_x = 64) in;
layout(constant_id = 0) const uint DK = 16;  // key dimensions: 16 to 256
layout(std430, binding = 0) readonly buffer Mixed { float mixed[]; };
layout(std430, binding = 1) readonly buffer Beta { float beta_in[]; };
layout(std430, binding = 2) readonly buffer Decay { float decay[]; };
layout(std430, binding = 3) buffer State { float state[]; };
layout(std430, binding = 4) writeonly buffer Out { float result[]; };
layout(push_constant) uniform Push {
  uint key_heads; uint value_heads; uint key_dim; uint value_dim; uint channels; uint n;
} p;

shared float s0[DK * 8u];  // s0[k * 8 + c]: key dimension k of owned column c
shared float cum[8];       // c_i
shared float beta[8];
shared float a[64], t[64], power[64], d[64];

void main() {
  uint lane = gl_LocalInvocationID.x;
  uint i = lane / 8u;
  uint c = lane % 8u;
  uint h = gl_WorkGroupID.y;
  uint first_column = gl_WorkGroupID.x * 8u;
  uint kh = h / (p.value_heads / p.key_heads);
  uint key_width = p.key_heads * p.key_dim;
  uint q_at = kh * DK;
  uint k_at = key_width + kh * DK;
  for (uint e = lane; e < DK * 8u; e += 64u)
    s0[e] = state[(h * p.value_dim + first_column + e % 8u) * DK + e / 8u];
  barrier();

  for (uint start = 0u; start < p.n; start += 8u) {
    uint valid = min(8u, p.n - start);
    if (lane < 8u) {
      bool in_pass = lane < valid;
      beta[lane] = in_pass ? beta_in[(start + lane) * p.value_heads + h] : 0.0;
      cum[lane] = in_pass ? log(max(decay[(start + lane) * p.value_heads + h], 1e-30)) : 0.0;
    }
    barrier();
    if (lane == 0u)
      for (uint r = 1u; r < 8u; ++r) cum[r] += cum[r - 1u];
    barrier();

    // Per cell: (i, j) of K K^T and Q K^T, (i, c) of K S0 and Q S0.
    uint row_i = (start + i) * p.channels;
    uint row_j = (start + c) * p.channels;  // lane's column read as token j = c
    float kk = 0.0, qk = 0.0, ks = 0.0, qs = 0.0;
    if (i < valid) {
      for (uint k = 0u; k < DK; ++k) {
        float ki = mixed[row_i + k_at + k];
        float qi = mixed[row_i + q_at + k];
        float s = s0[k * 8u + c];
        ks += ki * s;
        qs += qi * s;
        if (c < valid) {
          float kj = mixed[row_j + k_at + k];
          kk += ki * kj;
          qk += qi * kj;
        }
      }
    }
    float v = i < valid ? mixed[row_i + 2u * key_width + h * p.value_dim + first_column + c] : 0.0;
    a[lane] = i > c ? beta[i] * kk : 0.0;
    barrier();

    // T = (I - A)(I + A^2)(I + A^4): exact, A being nilpotent of order 8.
    float sq = 0.0;
    for (uint k = 0u; k < 8u; ++k) sq += a[i * 8u + k] * a[k * 8u + c];
    power[lane] = sq;
    t[lane] = (i == c ? 1.0 : 0.0) - a[lane];
    barrier();
    for (uint round = 0u; round < 2u; ++round) {
      float tp = 0.0, pp = 0.0;
      for (uint k = 0u; k < 8u; ++k) {
        tp += t[i * 8u + k] * power[k * 8u + c];
        pp += power[i * 8u + k] * power[k * 8u + c];
      }
      barrier();
      t[lane] += tp;
      power[lane] = pp;
      barrier();
    }

    // The deltas, from each token's V and K S0 (kept in a and power).
    a[lane] = beta[i] * v;
    power[lane] = beta[i] * ks;
    barrier();
    float g = exp(cum[i]);
    float from_v = 0.0, from_s = 0.0;
    for (uint j = 0u; j <= i; ++j) {
      float tij = t[i * 8u + j];
      from_v += tij * exp(cum[i] - cum[j]) * a[j * 8u + c];
      from_s += tij * power[j * 8u + c];
    }
    d[lane] = from_v - g * from_s;
    // Q K^T masked and decayed, into a (its V rows are no longer needed).
    barrier();
    a[lane] = c <= i ? qk * exp(cum[i] - cum[c]) : 0.0;
    barrier();

    if (i < valid) {
      float o = g * qs;
      for (uint j = 0u; j <= i; ++j) o += a[i * 8u + j] * d[j * 8u + c];
      result[((start + i) * p.value_heads + h) * p.value_dim + first_column + c] = o;
    }

    float last = cum[7];
    float g_last = exp(last);
    for (uint e = lane; e < DK * 8u; e += 64u) {
      uint k = e / 8u;
      uint col = e % 8u;
      float s = g_last * s0[e];
      for (uint j = 0u; j < valid; ++j)
        s += mixed[(start + j) * p.channels + k_at + k] * exp(last - cum[j]) * d[j * 8u + col];
      s0[e] = s;
    }
    barrier();
  }
  for (uint e = lane; e < DK * 8u; e += 64u)
    state[(h * p.value_dim + first_column + e % 8u) * DK + e / 8u] = s0[e];
}
