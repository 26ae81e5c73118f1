/*
 * Checks embedding requests and worker responses and converts the request to and from JSON. One
 * mapping lambda drives both directions, so member names and order are stated once. A response is
 * checked in two stages: its own fields first, then its result document against the request it
 * answers. Failed checks raise a contract error, and the first one to fail decides the code.
 */
#include "app/Execution/embedding_contract.h"

#include <algorithm>

#include "app/Execution/ranked_result_document.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using MLXEmbedError = XPCMLXEmbedContractError;

std::string_view errorDomain(XPCMLXEmbedContractError) noexcept { return "XPCMLXEmbedContractError"; }

std::string_view errorDescription(XPCMLXEmbedContractError e) noexcept {
  switch (e) {
    case MLXEmbedError::invalidTaskID: return "embedding request carried an invalid task id";
    case MLXEmbedError::invalidModelID: return "embedding request carried an invalid model id";
    case MLXEmbedError::invalidManifest: return "embedding request carried no usable signed model manifest";
    case MLXEmbedError::invalidInputs: return "embedding request inputs were empty, oversized, or too numerous";
    case MLXEmbedError::resultTooLarge: return "embedding result exceeded the isolated worker's response cap";
    case MLXEmbedError::malformedResponse: return "isolated embedding worker returned a malformed response";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator lacks a message.
  return {};
}

void XPCMLXEmbedRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) raise(MLXEmbedError::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(MLXEmbedError::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(MLXEmbedError::invalidManifest);
  // An idle time out of range shares the code of bad inputs; it has none of its own.
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(MLXEmbedError::invalidInputs);
  if (inputs.empty() || inputs.size() > kMaxInputs) raise(MLXEmbedError::invalidInputs);
  std::size_t total = 0;
  for (const std::string& input : inputs) {
    // The running total is checked at every step, so the loop stops at the first input that passes
    // the cap: 42 inputs of 98,304 bytes make 4,128,768 and pass, the 43rd makes 4,227,072 and is
    // refused.
    total += input.size();
    if (input.empty() || input.size() > kInputMaxBytes || total > kInputsMaxBytes) raise(MLXEmbedError::invalidInputs);
  }
}

namespace {
constexpr auto mapMLXEmbedRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("inputs", r.inputs);
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
};
}  // namespace

Json XPCMLXEmbedRequest::toJson() const { return record_mapping::encode(*this, mapMLXEmbedRequest); }

XPCMLXEmbedRequest XPCMLXEmbedRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXEmbedRequest>(object, mapMLXEmbedRequest);
}

std::vector<IndexRange> XPCMLXEmbedRequest::forwardPasses(const std::vector<std::int64_t>& tokenCounts) {
  return planForwardPasses(tokenCounts, 8'192, 16);
}

// The padded size is the row count times the longest row: 256 rows of 32 tokens give exactly 8,192
// and pass, while 256 rows with one of 33 give 8,448 and fail.
void XPCMLXEmbedRequest::validateTokenCounts(const std::vector<std::int64_t>& counts) {
  if (counts.empty() || counts.size() > 256) raise(MLXEmbedError::invalidInputs);
  for (std::int64_t c : counts)
    if (c < 1 || c > 256) raise(MLXEmbedError::invalidInputs);
  // The empty list has to be refused before this point, because max_element would return end() and
  // must not be dereferenced.
  const std::int64_t longest = std::max<std::int64_t>(16, *std::max_element(counts.begin(), counts.end()));
  if (static_cast<std::int64_t>(counts.size()) * longest > 8'192) raise(MLXEmbedError::invalidInputs);
}

void XPCMLXEmbedResponse::validate() const {
  if (!hasValidFields(kResultMaxBytes)) raise(MLXEmbedError::malformedResponse);
}

namespace {
// The caller passes the same dimension for all entries: it is empty until the first good entry
// sets it, and later vectors must have that length.
bool isEmbeddingEntry(const Json& entry, std::size_t index, std::optional<std::size_t>& dimension) {
  if (!entry.is_object() || entry.empty()) return false;
  if (!result_document::hasString(entry, "object", "embedding")) return false;
  if (!result_document::hasIndex(entry, index)) return false;
  auto vector = entry.find("embedding");
  if (vector == entry.end() || !vector->is_array() || vector->empty() || vector->size() > 16'384) return false;
  for (const Json& x : *vector)
    if (!x.is_number() || !contracts::isFinite(x.get<double>())) return false;
  if (dimension && *dimension != vector->size()) return false;
  dimension = vector->size();
  return true;
}
}  // namespace

void XPCMLXEmbedResponse::validate(const XPCMLXEmbedRequest& request) const {
  // The field checks, including the size cap, run before the result text is parsed.
  validate();
  if (taskID != request.taskID || engineUsed != kEngineUsed) raise(MLXEmbedError::malformedResponse);
  if (tokenCount < 1 || tokenCount > 65'536) raise(MLXEmbedError::malformedResponse);
  const Json doc = json::parse(inlineResultJSON);
  const Json* data = result_document::listHeader(doc, request.modelID, "data", request.inputs.size());
  if (!data || !result_document::hasUsage(doc, tokenCount)) raise(MLXEmbedError::malformedResponse);
  std::optional<std::size_t> dimension;
  for (std::size_t i = 0; i < data->size(); ++i)
    if (!isEmbeddingEntry((*data)[i], i, dimension)) raise(MLXEmbedError::malformedResponse);
}

// The response adds no data members to its base, so the decoded base alone initializes it.
XPCMLXEmbedResponse XPCMLXEmbedResponse::fromJson(const Json& o) { return {MeteredResult::fromJson(o)}; }

}  // namespace tolvane
