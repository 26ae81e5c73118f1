#pragma once

#include <string>

#include "engine/model/decoder_weights.h"

namespace nerrin {

// Folds a low-rank adapter file into the bound weights: each pair
// "<matrix>.lora_a" [in, rank] and "<matrix>.lora_b" [rank, out] of the
// safetensors file changes that matrix to W + scale · (A·B)ᵀ, held as a dense
// F32 matrix the weights own (the mapped checkpoint is never written). Only
// the projections of dense decoder layers may be adapted. Throws Error for a
// tensor that is not such a pair, a matrix the model lacks, or shapes that
// do not fit; the weights are unchanged then.
void merge_lora_adapter(DecoderWeights& weights, const std::string& adapter_file, float scale);

}  // namespace nerrin
