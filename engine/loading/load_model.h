#pragma once

#include <memory>
#include <string>

#include "engine/model/load_options.h"
#include "engine/model_api/model.h"

namespace nerrin {

// Loads the model directory and builds its decoder on the chosen backend.
std::unique_ptr<Model> load_model(const std::string& dir, const LoadOptions& options);

}  // namespace nerrin
