#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/testing/tiny_model_tensors.h"

namespace nerrin::testing {

// Replaces the generator's periodic values with varied ones: norm weights
// near their identity, everything else small and signed.
inline void vary_weights(TinyModel& model) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 2 - 1;
  };
  const float norm_base = model.config().norm_offset > 0 ? 0.0f : 1.0f;
  for (auto& [name, tensor] : model.tensors()) {
    std::vector<float> values(tensor.bytes.size() / 4);
    const bool norm = name.find("norm") != std::string::npos;
    // The gated norm of linear attention always scales by its plain weight.
    const float base = name.find("linear_attn.norm") != std::string::npos ? 1.0f : norm_base;
    for (float& v : values) v = norm ? base + static_cast<float>(0.2 * next()) : static_cast<float>(0.25 * next());
    if (name.find("layer_scalar") != std::string::npos) values[0] = 0.75f;
    model.put_values(name, tensor.shape, values);
  }
}

}  // namespace nerrin::testing
