// Tiny model directories for the fine-tuning tests, in the real layout:
// a Llama-layout decoder with random weights (dense or quantized), the
// byte-level tokenizer.json (token id = byte value, end of text 2) and a chat
// template that joins the message contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvane::finetune {

struct TinyTrainableModel {
  int hidden = 64;
  int heads = 4;
  int kvHeads = 2;
  int headDim = 16;
  int intermediate = 128;
  int layers = 2;
  int bits = 0;  // 0: dense bf16
  int groupSize = 64;
  bool tied = false;
  int slidingWindow = 0;  // > 0: the Mistral layout with this window
  bool qwen3 = false;     // the Qwen3 layout: per-head query and key norms
  std::uint32_t seed = 1;
};

void writeTinyTrainableModel(const std::filesystem::path& directory, const TinyTrainableModel& model);

}  // namespace tolvane::finetune
