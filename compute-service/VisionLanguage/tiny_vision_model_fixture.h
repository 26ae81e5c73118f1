// A tiny vision-language model directory for tests, written by the test: a
// GLM-OCR layout decoder and image tower with random weights, a byte-level
// tokenizer with the image frame as special tokens ("<|begin_of_image|>",
// "<|image|>", "<|end_of_image|>", ids 257..259) and a chat template that
// writes the frame for each image part. Its answers are arbitrary but
// repeatable under greedy sampling.
#pragma once

#include <string>

namespace tolvane::vlm::testing {

inline constexpr int kTinyImageToken = 258;

void writeTinyVisionModel(const std::string& directory);

}  // namespace tolvane::vlm::testing
