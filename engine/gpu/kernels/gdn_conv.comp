#version 450
// The causal depthwise convolution of the linear-attention stream, one
// invocation per channel: y_t = silu(sum over taps, oldest first, of
// w[tap] * input), over the saved last taps - 1 inputs followed by this
// pass's rows (from row `row` on), in place; the history then keeps the
// last taps - 1 inputs.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Mixed { float mixed[]; };
layout(std430, binding = 1) readonly buffer Taps { float taps[]; };
layout(std430, binding = 2) buffer History { float history[]; };
layout(push_constant) uniform Push { uint channels; uint taps; uint n; uint row; } p;

const uint kMaxTaps = 8u;

void main() {
  uint c = gl_GlobalInvocationID.x;
  if (c >= p.channels) return;
  uint kept = p.taps - 1u;
  float w[kMaxTaps];
  float window[kMaxTaps];
  for (uint k = 0u; k < p.taps; ++k) w[k] = taps[c * p.taps + k];
  for (uint k = 0u; k < kept; ++k) window[k] = history[k * p.channels + c];
  for (uint t = 0u; t < p.n; ++t) {
    uint at = (p.row + t) * p.channels + c;
    float x = mixed[at];
    float sum = 0.0;
    for (uint k = 0u; k < kept; ++k) sum = fma(w[k], window[k], sum);
    sum = fma(w[kept], x, sum);
    for (uint k = 0u; k + 1u < kept; ++k) window[k] = window[k + 1u];
    if (kept > 0u) window[kept - 1u] = x;
    mixed[at] = sum / (1.0 + exp(-sum));
  }
  for (uint k = 0u; k < kept; ++k) history[k * p.channels + c] = window[k];
}
