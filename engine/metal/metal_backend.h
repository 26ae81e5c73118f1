#pragma once

#include <memory>

#include "engine/model/decoder_weights.h"
#include "engine/model/load_options.h"
#include "engine/model_api/model.h"

namespace nerrin {

// Whether the machine has a GPU this engine can drive. Always false on Linux.
bool metal_available();

// The GPU decoder over shared weights; fails on a machine without a device.
std::unique_ptr<Model> make_decoder_metal(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options);

}  // namespace nerrin
