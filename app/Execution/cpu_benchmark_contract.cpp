/*
 * Supplies the error texts, JSON form and checks of the CPU benchmark response. One field mapping
 * serves both toJson and fromJson, so the two directions cannot differ in their key names.
 */
#include "app/Execution/cpu_benchmark_contract.h"

namespace tolvane {

using CPUBenchError = XPCCPUBenchContractError;

std::string_view errorDomain(XPCCPUBenchContractError) noexcept { return "XPCCPUBenchContractError"; }

std::string_view errorDescription(XPCCPUBenchContractError e) noexcept {
  switch (e) {
    case CPUBenchError::malformedRequest: return "CPU benchmark XPC request is malformed";
    case CPUBenchError::invalidTaskID: return "CPU benchmark XPC request has an invalid task id";
    case CPUBenchError::malformedResponse: return "CPU benchmark worker returned an invalid response";
  }
  return {};
}

// A failed check on any of the three fields gives the same case, malformedResponse. A duration of
// zero passes; a negative, infinite or NaN one does not.
void XPCCPUBenchResponse::validate() const {
  bool valid = contracts::isTaskID(taskID) && contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
               contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(CPUBenchError::malformedResponse);
}

namespace {
// Both parameters are generic because encoding passes a const record and decoding one to be filled
// in.
constexpr auto mapCPUBenchResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
};
}  // namespace

contracts::Json XPCCPUBenchResponse::toJson() const { return record_mapping::encode(*this, mapCPUBenchResponse); }

XPCCPUBenchResponse XPCCPUBenchResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCCPUBenchResponse>(object, mapCPUBenchResponse);
}

}  // namespace tolvane
