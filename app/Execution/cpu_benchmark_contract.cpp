#include "app/Execution/cpu_benchmark_contract.h"

namespace tolvane {

using E = XPCCPUBenchContractError;

std::string_view errorDomain(XPCCPUBenchContractError) noexcept { return "XPCCPUBenchContractError"; }

std::string_view errorDescription(XPCCPUBenchContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "CPU benchmark XPC request is malformed";
    case E::invalidTaskID: return "CPU benchmark XPC request has an invalid task id";
    case E::malformedResponse: return "CPU benchmark worker returned an invalid response";
  }
  return {};
}

void XPCCPUBenchResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCCPUBenchResponse::toJson() const {
  return {{"task_id", taskID}, {"inline_result_json", inlineResultJSON}, {"duration_seconds", durationSeconds}};
}

XPCCPUBenchResponse XPCCPUBenchResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"), json::requireString(object, "inline_result_json"),
          json::requireDouble(object, "duration_seconds")};
}

}  // namespace tolvane
