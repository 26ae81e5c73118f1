// The sampling fields of a text-generation payload read into generation
// parameters, and the payload's stop sequences. Neither ever fails: a field
// of the wrong type is ignored and its default used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tolvane::lm {

struct GenerationParameters {
  std::int64_t maxTokens = 0;
  float temperature = 0.0f;
  float topP = 1.0f;
  std::int64_t topK = 0;
  std::optional<float> presencePenalty;
  std::optional<float> frequencyPenalty;
  std::optional<std::uint64_t> seed;
  // Fixed for every generation.
  static constexpr std::int64_t kPenaltyContextTokens = 20;
  static constexpr std::int64_t kPrefillStepTokens = 512;
  friend bool operator==(const GenerationParameters&, const GenerationParameters&) = default;
};

GenerationParameters generateParameters(const nlohmann::json& payload, std::int64_t defaultMaxTokens,
                                        std::int64_t maxTokenCeiling, double defaultTemperature);

inline constexpr std::size_t kMaxStopSequences = 4;
inline constexpr std::size_t kStopSequenceMaxCharacters = 256;

// "stop" as one text or a list of texts; empty texts dropped, the first 4
// kept, each cut to its first 256 user-perceived characters.
std::vector<std::string> stopSequences(const nlohmann::json& payload);

}  // namespace tolvane::lm
