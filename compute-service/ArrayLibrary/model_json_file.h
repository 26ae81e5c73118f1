// The small JSON files beside a model's weights (config.json,
// tokenizer_config.json, 1_Pooling/config.json).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace tolvane::array {

inline constexpr std::uintmax_t kModelJsonMaxBytes = 1 << 20;

// nullopt when the file does not exist; throws TextEncoderError when it is
// larger than 1 MiB, unreadable or not JSON.
std::optional<nlohmann::json> readModelJsonFile(const std::filesystem::path& file);

}  // namespace tolvane::array
