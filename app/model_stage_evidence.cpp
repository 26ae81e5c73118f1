/*
 * Maps a model stage record to and from JSON, with one field list serving both directions.
 */
#include "app/model_stage_evidence.h"

#include "platform/json/record_mapping.h"

namespace tolvane {

namespace {
// Every field is required, so zero counts are written too. Some keys differ from their members,
// such as duration_ms for durationMilliseconds, so renaming a member must leave its key alone.
constexpr auto mapStage = [](auto& io, auto& r) {
  io.required("framework", r.framework);
  io.required("repository", r.repository);
  io.required("revision", r.revision);
  io.required("tree_sha256", r.treeSHA256);
  io.required("source", r.source);
  io.required("duration_ms", r.durationMilliseconds);
  io.required("bytes", r.bytes);
  io.required("file_count", r.fileCount);
};
}  // namespace

json::Json ModelStageEvidence::toJson() const { return record_mapping::encode(*this, mapStage); }
ModelStageEvidence ModelStageEvidence::fromJson(const json::Json& o) {
  return record_mapping::decode<ModelStageEvidence>(o, mapStage);
}

}  // namespace tolvane
