#pragma once

// Double-precision building blocks of the reference forward pass the CPU
// decoder tests compare against: written from the model formulas, sharing no
// code with the decoder.

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/linear.h"
#include "engine/model/decoder_config.h"

namespace nerrin::reference {

using Vec = std::vector<double>;

inline Vec row_of(const Linear& w, int64_t r) {
  std::vector<float> row(static_cast<size_t>(w.cols));
  dequantize_row(w, r, row.data());
  return Vec(row.begin(), row.end());
}

inline Vec times(const Linear& w, const Vec& x) {
  Vec y(static_cast<size_t>(w.rows));
  for (int64_t r = 0; r < w.rows; ++r) {
    const Vec row = row_of(w, r);
    double s = 0;
    for (size_t k = 0; k < x.size(); ++k) s += row[k] * x[k];
    y[r] = s;
  }
  return y;
}

inline Vec rms_norm(const Vec& x, const std::vector<float>& w, double eps, double offset) {
  double s = 0;
  for (double v : x) s += v * v;
  const double r = 1 / std::sqrt(s / static_cast<double>(x.size()) + eps);
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * (w.empty() ? 1.0 : offset + w[i]);
  return y;
}

inline double gelu(double g) { return 0.5 * g * (1 + std::tanh(std::sqrt(2 / M_PI) * (g + 0.044715 * g * g * g))); }

inline double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// The gated activation of the configuration, element by element.
inline Vec activated(const DecoderConfig& c, const Vec& gate, const Vec& up) {
  Vec out(gate.size());
  for (size_t e = 0; e < gate.size(); ++e) {
    const double g = gate[e], u = up[e];
    if (c.activation == Activation::gelu_tanh) {
      out[e] = u * gelu(g);
    } else if (c.activation == Activation::swiglu_clamped) {
      const double lim = c.swiglu_limit;
      const double gc = std::min(g, lim), uc = std::clamp(u, -lim, lim);
      out[e] = (uc + 1) * gc * sigmoid(1.702 * gc);
    } else {
      out[e] = u * g * sigmoid(g);
    }
  }
  return out;
}

}  // namespace nerrin::reference
