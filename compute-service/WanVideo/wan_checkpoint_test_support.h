// Wan video snapshots with random weights in the published layout, written
// by the tests themselves: text_encoder/ (the T5 checkpoint's own names),
// transformer/ (the Diffusers names, a 5-D patch kernel, config.json),
// vae/ (kernels [out, in, kT, kH, kW], gains C × 1 × 1 (× 1), the encoder
// half included) and tokenizer/tokenizer.json (a small Unigram vocabulary).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "compute-service/WanVideo/wan_video.h"

namespace tolvane::wan::testing {

// Writes the snapshot at `root` (created); returns the files written,
// relative to `root`, in ascending order.
std::vector<std::string> writeSnapshot(const std::filesystem::path& root, const Shapes& shapes, std::uint32_t seed);

// The tokenizer.json text the snapshots carry: fewer than 64 ids; "<pad>" 0,
// "</s>" 1, "<unk>" 2.
std::string tokenizerJSON();

// LibTorch on one thread (the tiny networks gain nothing from more).
void useOneComputeThread();

}  // namespace tolvane::wan::testing
