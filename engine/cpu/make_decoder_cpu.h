#pragma once

#include <memory>

#include "engine/model/decoder_weights.h"
#include "engine/model/load_options.h"
#include "engine/model_api/model.h"

namespace nerrin {

// The CPU decoder over shared weights.
std::unique_ptr<Model> make_decoder_cpu(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options);

}  // namespace nerrin
