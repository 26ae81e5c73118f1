#include "app/model_stage_evidence.h"

namespace tolvane {

json::Json ModelStageEvidence::toJson() const {
  json::Json out = json::Json::object();
  out["framework"] = framework;
  out["repository"] = repository;
  out["revision"] = revision;
  out["tree_sha256"] = treeSHA256;
  out["source"] = source;
  out["duration_ms"] = durationMilliseconds;
  out["bytes"] = bytes;
  out["file_count"] = fileCount;
  return out;
}

ModelStageEvidence ModelStageEvidence::fromJson(const json::Json& o) {
  ModelStageEvidence out;
  out.framework = json::requireString(o, "framework");
  out.repository = json::requireString(o, "repository");
  out.revision = json::requireString(o, "revision");
  out.treeSHA256 = json::requireString(o, "tree_sha256");
  out.source = json::requireString(o, "source");
  out.durationMilliseconds = json::requireInt<std::int64_t>(o, "duration_ms");
  out.bytes = json::requireInt<std::int64_t>(o, "bytes");
  out.fileCount = json::requireInt<std::int64_t>(o, "file_count");
  return out;
}

}  // namespace tolvane
