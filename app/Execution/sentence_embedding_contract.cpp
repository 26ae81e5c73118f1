#include "app/Execution/sentence_embedding_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCEmbeddingContractError;

std::string_view errorDomain(XPCEmbeddingContractError) noexcept { return "XPCEmbeddingContractError"; }

std::string_view errorDescription(XPCEmbeddingContractError e) noexcept {
  switch (e) {
    case E::invalidTaskID: return "XPC embedding request has an invalid task id";
    case E::invalidInputs: return "input_rejected: embedding input must contain non-empty text values";
    case E::inputTooLarge: return "input_rejected: one embedding input exceeds the 8 KiB worker limit";
    case E::payloadTooLarge: return "input_rejected: embedding input exceeds the 1 MiB worker limit";
    case E::resultTooLarge: return "result_rejected: embedding result exceeds the worker response limit";
    case E::malformedResponse: return "embedding worker returned an invalid response";
  }
  return {};
}

void XPCEmbeddingRequest::validate() const {
  if (!contracts::isTaskID(taskId)) raise(E::invalidTaskID);
  if (inputs.empty() || inputs.size() > kMaxInputs) raise(E::invalidInputs);
  std::size_t total = 0;
  for (const std::string& input : inputs) {
    if (input.empty()) raise(E::invalidInputs);
    if (input.size() > kInputMaxBytes) raise(E::inputTooLarge);
    total += input.size();
    if (total > kInputsMaxBytes) raise(E::payloadTooLarge);
  }
}

Json XPCEmbeddingRequest::toJson() const { return Json{{"task_id", taskId}, {"inputs", inputs}}; }

XPCEmbeddingRequest XPCEmbeddingRequest::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), contracts::requireStringList(o, "inputs")};
}

void XPCEmbeddingResponse::validate(const XPCEmbeddingRequest& request) const {
  if (taskId != request.taskId || tokenCount < 0) raise(E::malformedResponse);
}

Json XPCEmbeddingResponse::toJson() const {
  return Json{{"task_id", taskId},
              {"inline_result_json", inlineResultJSON},
              {"duration_seconds", durationSeconds},
              {"engine_used", engineUsed},
              {"token_count", tokenCount}};
}

XPCEmbeddingResponse XPCEmbeddingResponse::fromJson(const Json& o) {
  return {json::requireString(o, "task_id"), json::requireString(o, "inline_result_json"),
          json::requireDouble(o, "duration_seconds"), json::requireString(o, "engine_used"),
          json::requireInt<std::int64_t>(o, "token_count")};
}

}  // namespace tolvane
