#pragma once

#include <vector>

#include "engine/model_api/model.h"

namespace nerrin {

// Prefills the prompt, then samples up to max_new ids (an end-of-sequence id
// that stops generation is included). Timing starts before the prefill.
std::vector<int> generate(Model& model, const std::vector<int>& prompt, int max_new, const SamplingParams& params,
                          bool stop_at_eos, GenerationTiming* timing);

}  // namespace nerrin
