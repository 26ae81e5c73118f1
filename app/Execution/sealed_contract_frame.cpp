#include "app/Execution/sealed_contract_frame.h"

#include <algorithm>

namespace tolvane::sealed {

std::string engineID(std::string_view workloadID, bool fileResult) {
  return std::string(workloadID) + std::string(fileResult ? kFileEngineSuffix : kInlineEngineSuffix);
}

ManifestRules fileKindRules(std::span<const std::string_view> workloadIDs, const FileKindLimits& limits) {
  return {
      .workloadIDs = workloadIDs,
      .model = limits.model,
      .modelFits = limits.modelFits,
      .transport = kSealedFile,
      .inputCiphertextMax = limits.inputCiphertextMax,
      .inputChunkBytes = kFileChunkBytes,
      .outputMaximumMax = limits.outputMaximumMax,
      .outputChunkBytes = kFileChunkBytes,
      .taskIDFits = limits.taskIDFits,
  };
}

namespace {
constexpr auto mapFileResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  mapDurationAndEngine(io, r);
};
}  // namespace

contracts::Json FileResponse::toJson() const { return record_mapping::encode(*this, mapFileResponse); }
FileResponse FileResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<FileResponse>(object, mapFileResponse);
}

bool manifestFits(const SealedExecutionManifest& m, const ManifestRules& rules,
                  std::optional<std::size_t> inlineCiphertextBytes) {
  const bool workload = std::ranges::find(rules.workloadIDs, m.workloadID) != rules.workloadIDs.end();
  const bool model = m.modelID.has_value() == rules.model && (!m.modelID || !rules.modelFits || rules.modelFits(*m.modelID));
  bool input = m.input.ciphertextBytes <= rules.inputCiphertextMax;
  if (inlineCiphertextBytes)
    input = input && m.input.ciphertextBytes == static_cast<std::int64_t>(*inlineCiphertextBytes);
  if (rules.inputChunkBytes) input = input && m.input.chunkBytes == *rules.inputChunkBytes;
  bool output = m.output.maximumCiphertextBytes <= rules.outputMaximumMax;
  if (rules.outputChunkBytes) output = output && m.output.chunkBytes == *rules.outputChunkBytes;
  const bool taskID = rules.taskIDFits == nullptr || rules.taskIDFits(m.taskID);
  return workload && m.executorProfileID == kExecutorProfileID && m.requiredTransport == rules.transport && model &&
         input && output && taskID;
}

}  // namespace tolvane::sealed
