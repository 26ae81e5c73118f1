// The result document of a training job (a tabular model, a LoRA adapter):
// what it is and what ran it, the kind's own fields in their order, then the
// minutes it is metered by.
#pragma once

#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "platform/json/strict_json.h"

namespace tolvane {

using contracts::trainingMinutes;

inline json::Json trainingResultDocument(std::string_view object, std::string_view engine, double seconds,
                                         const json::Json& fields) {
  json::Json document = {{"object", object}, {"engine", engine}};
  for (const auto& [key, value] : fields.items()) document[key] = value;
  document["usage"] = {{"minutes", trainingMinutes(seconds)}};
  return document;
}

}  // namespace tolvane
