// A tiny vision-language model directory for tests, written by the test: a
// GLM-OCR layout decoder and image tower with random weights, a byte-level
// tokenizer with the image frame as special tokens ("<|begin_of_image|>",
// "<|image|>", "<|end_of_image|>", ids 257..259) and a chat template that
// writes the frame for each image part. Its answers are arbitrary but
// repeatable under greedy sampling.
#pragma once

#include <cstdint>
#include <string>

#include "app/Execution/caption_contract.h"
#include "app/Execution/vision_language_contract.h"

namespace tolvane::vlm::testing {

inline constexpr int kTinyImageToken = 258;
inline constexpr char kTinyModelID[] = "tiny-vlm";

void writeTinyVisionModel(const std::string& directory);

// Greedy requests for the tiny model, with a stand-in signed manifest.
XPCMLXVLMRequest visionLanguageRequest(std::string taskID, std::string prompt, std::int64_t maxTokens,
                                       std::string modelID = kTinyModelID);
XPCCoreMLVisionRequest captionRequest(std::string taskID, std::string prompt, std::int64_t maxTokens);

}  // namespace tolvane::vlm::testing
