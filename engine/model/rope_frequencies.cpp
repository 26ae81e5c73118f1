/*
 * Computes the rotary position frequencies for sliding or full-attention layers, one per pair of
 * head dimensions. The base and head width are chosen first, then the number of pairs that rotate,
 * and last each pair's frequency is adjusted by the configured scaling scheme. Pairs past the
 * rotated part keep frequency 0 and so do not turn.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/model/decoder_config.h"

namespace nerrin {

std::vector<double> DecoderConfig::rope_inv_freq(bool sliding) const {
  const bool local = sliding && local_rope;
  const double base = local ? rope_local_base_freq : rope_theta;

  int32_t width = head_dim;
  if (!layer_head_dim.empty()) {
    // The first layer of the requested kind sets the width for that kind; with no such layer
    // head_dim stands.
    for (int32_t i = 0; i < num_hidden_layers && static_cast<size_t>(i) < layer_head_dim.size();
         ++i) {
      if (is_sliding(i) == sliding) {
        width = layer_head_dim[static_cast<size_t>(i)];
        break;
      }
    }
  }
  const int64_t d = rotary_dim > 0 ? rotary_dim : width;
  std::vector<double> freq(static_cast<size_t>(std::max<int64_t>(0, d / 2)), 0.0);

  int64_t rotated = d;
  // The partial factor applies to full-attention layers only. With d = 128 and a factor of 0.25,
  // 32 dimensions rotate: 16 of the 64 entries are nonzero.
  if (!sliding) {
    rotated = static_cast<int64_t>(partial_rotary_factor * static_cast<float>(d));
    // A hand-built record may carry a factor above 1; never rotate more than the head has.
    rotated = std::min(rotated, d);
  }
  if (rotated < 2) return freq;

  // Frequencies on the local base are never scaled.
  const RopeType kind = local ? RopeType::none : rope_scaling.type;
  const RopeScaling& s = rope_scaling;
  const double two_pi = 2.0 * std::numbers::pi;
  double low = 0.0, high = 0.0;
  if (kind == RopeType::yarn) {
    const double L = s.original_max_position_embeddings;
    // Solves for the pair index whose wavelength fits beta times into the original context. With d
    // = 128, base 10000, L = 4096 and betas 32 and 1, this gives about 20.9 and 45.03, truncated
    // outward to 20 and 46.
    low = static_cast<double>(d) * std::log(L / (s.beta_fast * two_pi)) / (2.0 * std::log(base));
    high = static_cast<double>(d) * std::log(L / (s.beta_slow * two_pi)) / (2.0 * std::log(base));
    if (s.truncate) {
      low = std::floor(low);
      high = std::ceil(high);
    }
    low = std::max(low, 0.0);
    high = std::min(high, static_cast<double>(d - 1));
    // Keeps the ramp's division by high - low from dividing by zero.
    if (low == high) high += 0.001;
  }

  for (int64_t j = 0; j < rotated / 2; ++j) {
    // The exponent divides by d, not by rotated, so partial rotation keeps the spacing of the full
    // width.
    const double f = 1.0 / std::pow(base, static_cast<double>(2 * j) / static_cast<double>(d));
    double out = f;
    switch (kind) {
      case RopeType::none:
        break;
      case RopeType::linear:
        out = f / s.factor;
        break;
      case RopeType::llama3: {
        const double L = s.original_max_position_embeddings;
        const double wavelength = two_pi / f;
        if (wavelength > L / s.low_freq_factor) {
          out = f / s.factor;
        } else if (wavelength >= L / s.high_freq_factor) {
          // Between the two cutoffs the scaled and plain frequencies are blended. With L = 8192
          // and frequency factors 1 and 4, a wavelength of 4096 gives t = (2 - 1) / 3, so a third
          // of the plain frequency is kept.
          const double t =
              (L / wavelength - s.low_freq_factor) / (s.high_freq_factor - s.low_freq_factor);
          out = t * f + (1.0 - t) * f / s.factor;
        }
        break;
      }
      case RopeType::longrope:
        // pair_factors must hold an entry for each rotated pair.
        out = f / s.pair_factors[static_cast<size_t>(j)];
        break;
      case RopeType::yarn: {
        // r is 0 up to low, where f is kept, and 1 from high on, where f is fully divided by the
        // factor.
        const double r = std::clamp((static_cast<double>(j) - low) / (high - low), 0.0, 1.0);
        out = (f / s.factor) * r + f * (1.0 - r);
        break;
      }
    }
    freq[static_cast<size_t>(j)] = out;
  }
  return freq;
}

}  // namespace nerrin
