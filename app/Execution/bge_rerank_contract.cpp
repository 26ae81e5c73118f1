/*
 * Holds the rules and the JSON mapping for reranking documents against a query. Validation
 * separates a bad task id, a bad value and too much text in total, whereas a response has a single
 * error for every fault. One mapping per message drives both toJson and fromJson, so a key is
 * added or renamed in one place.
 */
#include "app/Execution/bge_rerank_contract.h"

namespace tolvane {

using contracts::raise;
using E = XPCRerankContractError;

std::string_view errorDomain(XPCRerankContractError) noexcept { return "XPCRerankContractError"; }

std::string_view errorDescription(XPCRerankContractError e) noexcept {
  switch (e) {
    case E::invalidTaskID: return "XPC rerank request has an invalid task id";
    case E::invalidInput: return "input_rejected: rerank input is invalid";
    case E::inputTooLarge: return "input_rejected: rerank input exceeds the 2 MiB worker limit";
    case E::resultTooLarge: return "result_rejected: rerank result exceeds the worker response limit";
    case E::malformedResponse: return "rerank worker returned an invalid response";
    case E::executionUnavailable: return "rerank execution is unavailable";
  }
  return {};
}

// Checks run from cheap to costly, and the count limit is applied before the loop over the
// documents.
void XPCRerankRequest::validate() const {
  if (!contracts::isTaskID(taskID)) raise(E::invalidTaskID);
  // Cast to the signed type of topK so that the comparison stays signed. With 3 documents, topK
  // may be 1 to 3.
  const auto documentCount = static_cast<std::int64_t>(documents.size());
  if (query.empty() || query.size() > kQueryMaxBytes || documents.empty() || documents.size() > kMaxDocuments ||
      topK < 1 || topK > documentCount)
    raise(E::invalidInput);
  // The query counts towards the total. The sum cannot overflow, because the limits above hold it
  // to 513 texts of 65,536 bytes, or 33,619,968. Thirty-two full documents already use up the
  // 2,097,152 bytes, so with any query they raise inputTooLarge.
  std::size_t total = query.size();
  for (const std::string& document : documents) {
    if (document.empty() || document.size() > kDocumentMaxBytes) raise(E::invalidInput);
    total += document.size();
  }
  if (total > kTextMaxBytes) raise(E::inputTooLarge);
}

// The engine name must match exactly and the query count must be 1, as a request carries one
// query.
void XPCRerankResponse::validate() const {
  if (!contracts::isTaskID(taskID) || !contracts::isValidInlineResult(inlineResultJSON, kResultMaxBytes) ||
      !contracts::isFiniteNonNegative(durationSeconds) || queryCount != 1 || engineUsed != kEngineUsed)
    raise(E::malformedResponse);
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

contracts::Json XPCRerankRequest::toJson() const { return record_mapping::encode(*this, mapRerankRequest); }
XPCRerankRequest XPCRerankRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCRerankRequest>(object, mapRerankRequest);
}
contracts::Json XPCRerankResponse::toJson() const { return record_mapping::encode(*this, mapRerankResponse); }
XPCRerankResponse XPCRerankResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCRerankResponse>(object, mapRerankResponse);
}

}  // namespace tolvane
