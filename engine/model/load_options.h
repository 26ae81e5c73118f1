#pragma once

#include <cstdint>
#include <string>

namespace nerrin {

// Dispatch thresholds of the GPU decoder; the CPU decoder does not read them.
struct Tuning {
  int32_t qmv_mma_min_rows = 3;
  int32_t moe_grouped_min_tokens = 16;
  int32_t gdn_chunk_min_rows = 16;
  int32_t attn_mm_min_rows = 16;
  int32_t decode_groups_per_core = 8;
  int32_t decode_max_blocks = 64;
  int32_t prefill_max_blocks = 8;
  int32_t latent_min_block_keys = 64;
  int32_t inflight_steps = 2;
};

// Settings for loading a model and building its decoder.
struct LoadOptions {
  std::string backend = "auto";
  int32_t max_context = 4096;
  int32_t prefill_chunk = 512;
  int32_t threads = 0;
  std::string kv_cache = "auto";
  std::string drafter;
  // A LoRA adapter (safetensors) folded into the weights at load; empty: none.
  std::string adapter;
  float adapter_scale = 10.0f;  // the scale the fine-tune trains its adapters with
  int32_t max_sequences = 1;
  // CPU decode steps and prefill passes quantize inputs of 4- and 8-bit
  // matrices to 8-bit integers: faster, slightly less precise.
  bool decode_int8 = false;
  Tuning tuning;
};

}  // namespace nerrin
