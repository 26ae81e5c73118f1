#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/model/load_options.h"

namespace nerrin {

struct Json;

// One knob of Tuning: its JSON name, its field and the inclusive bounds JSON
// input must respect (values set in code are not checked).
struct TuningField {
  const char* name;
  std::int32_t Tuning::*field;
  std::int32_t min;
  std::int32_t max;
};

inline constexpr TuningField kTuningFields[] = {
    {"qmv_mma_min_rows", &Tuning::qmv_mma_min_rows, 2, 9},
    {"moe_grouped_min_tokens", &Tuning::moe_grouped_min_tokens, 2, 65536},
    {"gdn_chunk_min_rows", &Tuning::gdn_chunk_min_rows, 2, 65536},
    {"attn_mm_min_rows", &Tuning::attn_mm_min_rows, 2, 65536},
    {"decode_groups_per_core", &Tuning::decode_groups_per_core, 1, 64},
    {"decode_max_blocks", &Tuning::decode_max_blocks, 1, 256},
    {"prefill_max_blocks", &Tuning::prefill_max_blocks, 1, 64},
    {"latent_min_block_keys", &Tuning::latent_min_block_keys, 8, 4096},
    {"inflight_steps", &Tuning::inflight_steps, 1, 8},
};

// `defaults` with every member of the JSON object `value` applied, in key
// order; the first unknown, non-integer or out-of-range member fails.
Tuning tuning_from_json(const Json& value, Tuning defaults);

// The nine knobs as compact JSON text, in table order.
std::string tuning_to_json(const Tuning& tuning);

}  // namespace nerrin
