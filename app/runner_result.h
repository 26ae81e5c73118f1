// What a runner reports back about one assignment when it finishes; the
// provider engine adds its execution evidence and phase timings and sends the
// encoded result as the payload of a "complete" frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model_stage_evidence.h"
#include "app/sealed_artifact_descriptor.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct ExecutionEvidence {
  std::string schemaVersion;
  std::string providerReportedBoundary;
  std::string workerNetworkAccess;
  std::string hostEgressPolicy;
  std::string scratchCleanup;
  std::string thermalStart;
  std::string thermalEnd;
  std::string memoryPressureStart;
  std::string memoryPressureEnd;
  std::string engineClass;
  std::vector<ModelStageEvidence> modelStages;

  json::Json toJson() const;
  static ExecutionEvidence fromJson(const json::Json& object);

  friend bool operator==(const ExecutionEvidence&, const ExecutionEvidence&) = default;
};

struct SealedOutput {
  SealedArtifactDescriptor descriptor;
  std::string contentType;

  json::Json toJson() const;
  static SealedOutput fromJson(const json::Json& object);

  friend bool operator==(const SealedOutput&, const SealedOutput&) = default;
};

struct RunnerResult {
  std::string taskId;
  std::string resultURI;
  double durationSeconds = 0;
  std::string engineUsed;
  std::optional<std::string> inlineResultJSON;
  std::optional<std::map<std::string, double>> metering;
  std::optional<SealedOutput> sealedOutput;
  std::optional<ExecutionEvidence> executionEvidence;
  std::optional<std::map<std::string, std::int64_t>> phaseTimings;
  // Where a job whose result the app cannot read (a sealed answer) ran, as the
  // service told the runner ("cpu" or "metal"); the dispatch turns it into
  // the evidence's engine class. Kept in the process, never sent itself.
  std::optional<std::string> reportedBackend;

  // A result delivered in the frame itself ("inline://result/<task id>").
  static RunnerResult inlineResult(const std::string& taskId, double durationSeconds, std::string engineUsed,
                                   std::string resultJSON,
                                   std::optional<std::map<std::string, double>> metering = std::nullopt);

  json::Json toJson() const;
  static RunnerResult fromJson(const json::Json& object);
};

}  // namespace tolvane
