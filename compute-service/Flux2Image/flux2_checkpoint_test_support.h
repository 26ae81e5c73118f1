// FLUX.2 model directories with random weights in the real layout, written by
// the tests themselves: text_encoder/, transformer/ and vae/ each with a
// config.json and a safetensors file under the checkpoints' own names (the
// text encoder's "model." prefix with the tensors the encoder drops, the VAE's
// [out, in, kh, kw] kernels, its batch-norm statistics and encoder tensors),
// and tokenizer/tokenizer.json (a small byte-level BPE).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "compute-service/Flux2Image/flux2_image.h"

namespace tolvane::flux2::testing {

struct DirectoryOptions {
  bool withBatchNormVariance = true;
  // The text encoder and transformer are stored in bfloat16, as published.
  array::ElementType storedType = array::ElementType::bfloat16;
};

// Writes the directory at `root` (created); returns the files written,
// relative to `root`, in ascending order.
std::vector<std::string> writeModelDirectory(const std::filesystem::path& root, const Shapes& shapes,
                                             std::uint32_t seed, const DirectoryOptions& options = {});

// The tokenizer.json text the directories carry: fewer than 512 ids.
std::string tokenizerJSON();

// LibTorch and OpenBLAS on one thread (the tiny networks gain nothing from
// more, and a busy machine makes waking threads cost more than the work).
void useOneComputeThread();

}  // namespace tolvane::flux2::testing
