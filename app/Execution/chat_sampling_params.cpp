/*
 * Reads sampling settings and stop texts out of a JSON payload, falling back to defaults for
 * absent or wrongly typed fields and pulling numbers into fixed ranges. For each numeric field
 * numberAt first decides whether it is usable; whole-number fields then go through integerOf,
 * which looks the key up again, while the others are limited as doubles before narrowing to float.
 * Stop texts take a separate path and share no state with the numbers.
 */
#include "app/Execution/chat_sampling_params.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/unicode/unicode.h"

namespace tolvane::lm {
namespace {

// A number of any kind (booleans count as 0 and 1); anything else is absent.
std::optional<double> numberAt(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_float()) return it->get<double>();
  return std::nullopt;
}

// The integer value of a number, saturated to the 64-bit range (NaN: 0).
std::int64_t integerOf(const nlohmann::json& payload, const char* key, double value) {
  // The key must be present, since the iterator is used unchecked; callers ask numberAt first and
  // pass its result as value.
  const auto it = payload.find(key);
  // Read from the JSON again rather than from value, because a double holds whole numbers exactly
  // only up to 2^53.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const std::uint64_t u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (std::isnan(value)) return 0;
  // Both bounds lie just inside the 64-bit range (2^63 is about 9.223e18), as casting a double
  // beyond it is undefined: 1e30 gives INT64_MAX.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

float clampedFloat(double value, double low, double high) {
  // std::clamp would hand NaN back, because its comparisons with NaN are false.
  if (std::isnan(value)) return static_cast<float>(low);
  return static_cast<float>(std::clamp(value, low, high));
}

}  // namespace

GenerationParameters generateParameters(const nlohmann::json& payload, std::int64_t defaultMaxTokens,
                                        std::int64_t maxTokenCeiling, double defaultTemperature) {
  GenerationParameters out;
  std::int64_t maximum = defaultMaxTokens;
  if (const auto v = numberAt(payload, "max_tokens")) maximum = integerOf(payload, "max_tokens", *v);
  double temperature = defaultTemperature;
  if (const auto v = numberAt(payload, "temperature")) temperature = *v;
  // The limits from here on bind the caller's defaults as well as payload values.
  maximum = std::min(maximum, maxTokenCeiling);
  if (maximum <= 16) maximum = 16;  // the floor wins over a smaller ceiling
  if (std::isnan(temperature) || temperature < 0) temperature = 0;
  else if (temperature >= 2) temperature = 2;
  out.maxTokens = maximum;
  out.temperature = static_cast<float>(temperature);
  if (const auto v = numberAt(payload, "top_p")) out.topP = clampedFloat(*v, 0.0, 1.0);
  if (const auto v = numberAt(payload, "top_k")) out.topK = std::clamp<std::int64_t>(integerOf(payload, "top_k", *v), 0, 1000);
  if (const auto v = numberAt(payload, "presence_penalty")) out.presencePenalty = clampedFloat(*v, -2.0, 2.0);
  if (const auto v = numberAt(payload, "frequency_penalty")) out.frequencyPenalty = clampedFloat(*v, -2.0, 2.0);
  // A negative seed keeps its bit pattern: -1 becomes 2^64 - 1.
  if (const auto v = numberAt(payload, "seed")) out.seed = static_cast<std::uint64_t>(integerOf(payload, "seed", *v));
  return out;
}

std::vector<std::string> stopSequences(const nlohmann::json& payload) {
  std::vector<std::string> candidates;
  const auto it = payload.is_object() ? payload.find("stop") : payload.end();
  if (it != payload.end()) {
    if (it->is_string()) candidates.push_back(it->get<std::string>());
    else if (it->is_array())
      for (const nlohmann::json& e : *it)
        if (e.is_string()) candidates.push_back(e.get<std::string>());
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    // Skipped before the count is checked, so an empty text does not use up one of the four
    // places.
    if (c.empty()) continue;
    if (out.size() == kMaxStopSequences) break;
    out.push_back(unicode::truncateGraphemes(c, kStopSequenceMaxCharacters));
  }
  return out;
}

}  // namespace tolvane::lm
