#pragma once

#include <algorithm>
#include <cmath>

#include "engine/model/decoder_config.h"

namespace nerrin::cpu_detail {

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// x * sigmoid(x), rounded once at the division.
inline float silu(float x) { return x / (1.0f + std::exp(-x)); }

// GELU, tanh form, with single-precision constants (0.7978846 is sqrt(2/pi)).
inline float gelu_tanh(float g) {
  return (0.5f * g) * (1.0f + std::tanh(0.7978846f * (g + (g * (0.044715f * g)) * g)));
}

// The gated MLP activation of gate value g and up value u. `limit` bounds the
// clamped SwiGLU: the gate only from above (a NaN gate stays NaN), the up
// value from both sides.
inline float activate(Activation kind, float g, float u, float limit) {
  switch (kind) {
    case Activation::gelu_tanh:
      return u * gelu_tanh(g);
    case Activation::swiglu_clamped: {
      const float gc = g > limit ? limit : g;
      const float uc = std::clamp(u, -limit, limit);
      return (uc + 1.0f) * (gc / (1.0f + std::exp(-1.702f * gc)));
    }
    default:
      return u * silu(g);
  }
}

}  // namespace nerrin::cpu_detail
