/*
 * Reads single options out of a job's payload. An unusable whole number is reported as absent,
 * which lets callers apply a default or, for the seed, draw a random one; an unusable prompt fails
 * the job instead.
 */
#include "app/Runners/payload_integer.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "app/Runners/runner_error.h"

namespace tolvane {

std::optional<std::int64_t> payloadInteger(const json::Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  const json::Json& v = *found;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2⁶³, so the cast cannot overflow; 3.9 becomes 3 and -2.7 becomes
    // -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (at == text.size()) return std::nullopt;
  // Checked by hand because stoll alone skips leading spaces and stops at the first other
  // character, reading "12px" as 12.
  for (std::size_t i = at; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;  // overflow
  }
}

std::string requiredPrompt(const json::Json& payload) {
  const auto prompt = payload.find("prompt");
  const auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos; };
  if (prompt == payload.end() || !prompt->is_string() || blank(prompt->get_ref<const std::string&>()))
    throw RunnerError::executionFailed("Missing required 'prompt' string in payload");
  // Returned as sent, with its outer white space.
  return prompt->get<std::string>();
}

std::uint64_t payloadSeed(const json::Json& payload) {
  const std::optional<std::int64_t> seed = payloadInteger(payload, "seed");
  // Zero is a valid seed and is kept; -1 or "abc" leads to the random draw.
  if (seed && *seed >= 0) return static_cast<std::uint64_t>(*seed);
  std::random_device device;
  return std::uniform_int_distribution<std::uint64_t>(0, 4'294'967'295ull)(device);
}

}  // namespace tolvane
