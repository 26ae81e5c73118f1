// How one model snapshot of a task was obtained (cache, download, ...), as
// reported in a runner result's execution evidence.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/strict_json.h"

namespace tolvane {

struct ModelStageEvidence {
  std::string framework;
  std::string repository;
  std::string revision;
  std::string treeSHA256;
  std::string source;
  std::int64_t durationMilliseconds = 0;
  std::int64_t bytes = 0;
  std::int64_t fileCount = 0;

  json::Json toJson() const;
  static ModelStageEvidence fromJson(const json::Json& object);

  friend bool operator==(const ModelStageEvidence&, const ModelStageEvidence&) = default;
};

}  // namespace tolvane
