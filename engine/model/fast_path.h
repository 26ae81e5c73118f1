#pragma once

#include "engine/model/decoder_config.h"
#include "engine/model/load_options.h"

namespace nerrin {

// Switches a load to the fastest CPU path whose logits stay within the
// tolerances the double-precision reference tests hold the decoder to. This
// is what the compute service loads every model with, and what
// `nerrin-bench --service-defaults 1` times.
//
//   decode_int8: inputs of the 4- and 8-bit products quantized per group to
//     8-bit integers; the products run on integer dot products and read a
//     quarter of the input bytes. Logits move by 1-2% of their range.
//   kv_cache "f16": keys and values rounded to 11 significant bits halve the
//     bytes attention reads at long context; logits move by about 0.5%.
//     Latent attention keeps f32 (its compressed keys need the range), and
//     so does the GPU decoder, which has no half-precision cache.
//
// `options.backend` must already be resolved ("cpu" or "metal"). An explicit
// "f32" cache is left alone.
void use_fast_path(LoadOptions& options, const DecoderConfig& config);

}  // namespace nerrin
