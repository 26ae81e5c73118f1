// A tiny BERT-style embedding model written by tests in the real file formats
// (config.json, safetensors in the hub names, tokenizer.json), random weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvane::array::testing {

inline constexpr std::int64_t kHidden = 8, kLayers = 2, kInter = 16, kVocab = 400, kPositions = 300;

using WeightTable = std::map<std::string, std::vector<float>>;

// The SentencePiece test tokenizer ("<s> $A </s>", byte fallback); with
// withEos a tokenizer_config.json names "</s>" as end of sequence. Returns
// the weights written.
WeightTable writeTinyEncoder(const std::filesystem::path& folder, bool withEos, bool withPooler = true);

// A text that the tiny model's tokenizer turns into exactly `tokens` tokens,
// special tokens included.
std::string textOfTokens(std::int64_t tokens);

}  // namespace tolvane::array::testing
