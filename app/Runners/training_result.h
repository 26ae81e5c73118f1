// The result document of a training job (a tabular model, a LoRA adapter):
// what it is and what ran it, the kind's own fields in their order, then the
// minutes it is metered by.
#pragma once

#include <algorithm>
#include <string_view>

#include "platform/json/strict_json.h"

namespace tolvane {

// A run is metered by the minute, never under one second's worth.
inline double trainingMinutes(double seconds) { return std::max(seconds / 60.0, 1.0 / 60.0); }

inline json::Json trainingResultDocument(std::string_view object, std::string_view engine, double seconds,
                                         const json::Json& fields) {
  json::Json document = {{"object", object}, {"engine", engine}};
  for (const auto& [key, value] : fields.items()) document[key] = value;
  document["usage"] = {{"minutes", trainingMinutes(seconds)}};
  return document;
}

}  // namespace tolvane
