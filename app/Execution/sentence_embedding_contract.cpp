/*
 * Converts embedding requests and responses to and from JSON, checks them, and gives the text for
 * their errors. One mapping per record serves both toJson() and fromJson(), so a key changed there
 * changes for reading and writing together. Request checks stop at the first failure; the response
 * check needs the request it answers.
 */
#include "app/Execution/sentence_embedding_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using EmbeddingError = XPCEmbeddingContractError;

std::string_view errorDomain(XPCEmbeddingContractError) noexcept { return "XPCEmbeddingContractError"; }

std::string_view errorDescription(XPCEmbeddingContractError e) noexcept {
  switch (e) {
    case EmbeddingError::invalidTaskID: return "XPC embedding request has an invalid task id";
    case EmbeddingError::invalidInputs: return "input_rejected: embedding input must contain non-empty text values";
    case EmbeddingError::inputTooLarge: return "input_rejected: one embedding input exceeds the 8 KiB worker limit";
    case EmbeddingError::payloadTooLarge: return "input_rejected: embedding input exceeds the 1 MiB worker limit";
    case EmbeddingError::resultTooLarge: return "result_rejected: embedding result exceeds the worker response limit";
    case EmbeddingError::malformedResponse: return "embedding worker returned an invalid response";
  }
  // Every enumerator returns above, so only a value cast from outside the enum gets this empty
  // text.
  return {};
}

void XPCEmbeddingRequest::validate() const {
  if (!contracts::isTaskID(taskId)) raise(EmbeddingError::invalidTaskID);
  // The limits go in as count, bytes per input and bytes in total, and the three errors follow.
  // For example, 128 inputs of 8,192 bytes make exactly 1,048,576 and pass, while a 129th raises
  // payloadTooLarge.
  contracts::validateTextList(inputs, {kMaxInputs, kInputMaxBytes, kInputsMaxBytes}, EmbeddingError::invalidInputs, EmbeddingError::inputTooLarge, EmbeddingError::payloadTooLarge);
}

namespace {
// Generic parameters let the same body read from a const record and fill a mutable one.
constexpr auto mapEmbeddingRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskId);
  io.required("inputs", r.inputs);
};

constexpr auto mapEmbeddingResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskId);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("engine_used", r.engineUsed);
  io.required("token_count", r.tokenCount);
};
}  // namespace

Json XPCEmbeddingRequest::toJson() const { return record_mapping::encode(*this, mapEmbeddingRequest); }

XPCEmbeddingRequest XPCEmbeddingRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCEmbeddingRequest>(object, mapEmbeddingRequest);
}

void XPCEmbeddingResponse::validate(const XPCEmbeddingRequest& request) const {
  // A count of 0 passes; only a negative one is refused.
  if (taskId != request.taskId || tokenCount < 0) raise(EmbeddingError::malformedResponse);
}

Json XPCEmbeddingResponse::toJson() const { return record_mapping::encode(*this, mapEmbeddingResponse); }

XPCEmbeddingResponse XPCEmbeddingResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCEmbeddingResponse>(object, mapEmbeddingResponse);
}

}  // namespace tolvane
