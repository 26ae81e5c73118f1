#pragma once

#include <memory>
#include <string>

#include "engine/model/decoder_weights.h"
#include "engine/model/load_options.h"
#include "engine/model_api/model.h"

namespace nerrin {

// The backend a load runs on: "auto" becomes "metal" on a hardware GPU for a
// model and settings the GPU decoder runs, else "cpu"; "cpu" and "metal"
// stay; anything else fails.
std::string resolve_backend(const DecoderWeights& weights, const LoadOptions& options);

// The decoder over loaded weights on the backend resolve_backend names.
std::unique_ptr<Model> make_decoder(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options);

// Loads the model directory and builds its decoder on the chosen backend.
std::unique_ptr<Model> load_model(const std::string& dir, const LoadOptions& options);

}  // namespace nerrin
