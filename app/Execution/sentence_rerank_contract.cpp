/*
 * Checks rerank requests and responses and converts them to and from JSON. A request is held to
 * limits on its query, document count, topK and total bytes, with the first failure choosing the
 * error; a response has one error for everything. Each record has a single mapping used for both
 * encoding and decoding, which keeps the keys the same both ways.
 */
#include "app/Execution/sentence_rerank_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using RerankError = XPCRerankContractError;

std::string_view errorDomain(XPCRerankContractError) noexcept { return "XPCRerankContractError"; }

std::string_view errorDescription(XPCRerankContractError e) noexcept {
  switch (e) {
    case RerankError::invalidTaskID: return "XPC rerank request has an invalid task id";
    case RerankError::invalidInput: return "input_rejected: rerank requires bounded non-empty query and documents";
    case RerankError::inputTooLarge: return "input_rejected: rerank input exceeds the 2 MiB worker limit";
    case RerankError::resultTooLarge: return "result_rejected: rerank result exceeds the worker response limit";
    case RerankError::malformedResponse: return "rerank worker returned an invalid response";
    case RerankError::executionUnavailable: return "rerank sentence embeddings are unavailable on this computer";
  }
  return {};
}

void XPCRerankRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(RerankError::invalidTaskID);
  // Sizes are in bytes. A query of spaces passes, since only a length of zero counts as empty.
  if (query.empty() || query.size() > kTextMaxBytes) raise(RerankError::invalidInput);
  if (documents.empty() || documents.size() > kMaxDocuments) raise(RerankError::invalidInput);
  // The count is already known to be 1 to 512, so the cast cannot overflow and some topK is
  // possible. With 3 documents, topK may be 1, 2 or 3.
  if (topK < 1 || topK > static_cast<std::int64_t>(documents.size())) raise(RerankError::invalidInput);
  // The query uses up part of the shared limit: after an 18-byte query and 31 documents of 65,536
  // bytes, 65,518 bytes remain.
  std::size_t total = query.size();
  for (const std::string& document : documents) {
    // The per-document bound comes first, so one oversized document is bad
    // input even where it would also overflow the total.
    if (document.empty() || document.size() > kTextMaxBytes) raise(RerankError::invalidInput);
    total += document.size();
    // Testing after each addition stops the loop at the first overflow, so a later empty document
    // is not reached and the error stays inputTooLarge.
    if (total > kInputMaxBytes) raise(RerankError::inputTooLarge);
  }
}

void XPCRerankResponse::validate() const {
  // The engine name must match exactly, and the count must be 1 because a request carries one
  // query.
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || queryCount != 1 || engineUsed != kEngineUsed) {
    raise(RerankError::malformedResponse);
  }
}

namespace {
constexpr auto mapRerankRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("query", r.query);
  io.required("documents", r.documents);
  io.required("top_k", r.topK);
};

constexpr auto mapRerankResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("engine_used", r.engineUsed);
  io.required("query_count", r.queryCount);
};
}  // namespace

Json XPCRerankRequest::toJson() const { return record_mapping::encode(*this, mapRerankRequest); }

XPCRerankRequest XPCRerankRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCRerankRequest>(object, mapRerankRequest);
}

Json XPCRerankResponse::toJson() const { return record_mapping::encode(*this, mapRerankResponse); }

XPCRerankResponse XPCRerankResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCRerankResponse>(object, mapRerankResponse);
}

}  // namespace tolvane
