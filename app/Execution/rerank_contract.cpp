/*
 * Checks rerank requests and worker replies, and converts between them and JSON. A request is
 * checked on its own; a reply is checked first for its plain fields, then for its result text
 * against the request it answers. Checking stops at the first broken rule, so the order of the
 * checks decides which error the caller sees.
 */
#include "app/Execution/rerank_contract.h"

#include <algorithm>

#include "app/Execution/ranked_result_document.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using MLXRerankError = XPCMLXRerankContractError;

std::string_view errorDomain(XPCMLXRerankContractError) noexcept { return "XPCMLXRerankContractError"; }

std::string_view errorDescription(XPCMLXRerankContractError e) noexcept {
  switch (e) {
    case MLXRerankError::invalidTaskID: return "rerank request carried an invalid task id";
    case MLXRerankError::invalidModelID: return "rerank request carried an invalid model id";
    case MLXRerankError::invalidManifest: return "rerank request carried no usable signed model manifest";
    case MLXRerankError::invalidInputs: return "input_rejected: rerank query or documents were empty, oversized, or too numerous";
    case MLXRerankError::queryTooLong: return "input_rejected: rerank query and instruction leave no room for the document";
    case MLXRerankError::resultTooLarge: return "rerank result exceeded the isolated worker's response cap";
    case MLXRerankError::malformedResponse: return "isolated rerank worker returned a malformed response";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return {};
}

void XPCMLXRerankRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) raise(MLXRerankError::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(MLXRerankError::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(MLXRerankError::invalidManifest);
  // An idle time out of range shares invalidInputs with the text limits below.
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(MLXRerankError::invalidInputs);
  if (contracts::isBlank(query) || query.size() > kQueryMaxBytes) raise(MLXRerankError::invalidInputs);
  if (instruction && (contracts::isBlank(*instruction) || instruction->size() > kInstructionMaxBytes))
    raise(MLXRerankError::invalidInputs);
  if (documents.empty() || documents.size() > kMaxDocuments) raise(MLXRerankError::invalidInputs);
  // The shared byte budget counts query, instruction and documents together. With a 4,096-byte
  // query and a 1,024-byte instruction, 1,043,456 bytes remain for documents. The sum is tested
  // after each document, so the loop ends at the first one that passes the cap.
  std::size_t total = query.size() + (instruction ? instruction->size() : 0);
  for (const std::string& d : documents) {
    total += d.size();
    if (d.empty() || d.size() > kDocumentMaxBytes || total > kTextMaxBytes) raise(MLXRerankError::invalidInputs);
  }
}

namespace {
// Encoding and decoding both run this one list, so a field added here reaches both directions. The
// manifest is tagged as bytes and travels as Base64.
constexpr auto mapMLXRerankRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("query", r.query);
  io.required("documents", r.documents);
  io.optional("instruction", r.instruction);
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
};
}  // namespace

Json XPCMLXRerankRequest::toJson() const { return record_mapping::encode(*this, mapMLXRerankRequest); }

XPCMLXRerankRequest XPCMLXRerankRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXRerankRequest>(object, mapMLXRerankRequest);
}

std::vector<IndexRange> XPCMLXRerankRequest::forwardPasses(const std::vector<std::int64_t>& tokenCounts) {
  return planForwardPasses(tokenCounts, 8'192, 0);
}

void XPCMLXRerankRequest::validateTokenCounts(const std::vector<std::int64_t>& counts) {
  if (counts.empty() || counts.size() > kMaxDocuments) raise(MLXRerankError::invalidInputs);
  for (std::int64_t c : counts)
    if (c < 1 || c > 1'024) raise(MLXRerankError::invalidInputs);
  // Needs a non-empty list, which the first check ensures. The product below cannot overflow, as
  // it is at most 100 x 1,024.
  const std::int64_t longest = *std::max_element(counts.begin(), counts.end());
  // Rows are charged at the longest row's length: 8 rows with a longest of 1,024 just fit, while 9
  // cost 9,216 and are refused.
  if (static_cast<std::int64_t>(counts.size()) * longest > 8'192) raise(MLXRerankError::invalidInputs);
}

void XPCMLXRerankResponse::validate() const {
  if (!hasValidFields(kResultMaxBytes)) raise(MLXRerankError::malformedResponse);
}

namespace {
// The index must equal the entry's position, so scores stay in document order and are not sorted
// by relevance.
bool isScoreEntry(const Json& entry, std::size_t index) {
  if (entry.empty() || !result_document::hasIndex(entry, index)) return false;
  auto score = entry.find("relevance_score");
  return score != entry.end() && score->is_number() && contracts::isInClosedRange(score->get<double>(), 0, 1);
}

bool hasTruncationCount(const Json& doc, std::size_t documents) {
  auto extra = doc.find("tolvane");
  if (extra == doc.end() || !extra->is_object()) return false;
  auto n = extra->find("truncated_documents");
  if (n == extra->end() || !n->is_number_integer()) return false;
  // Compared unsigned, so a count too large for int64 is refused rather than wrapped to a negative
  // number.
  if (n->is_number_unsigned()) return n->get<std::uint64_t>() <= documents;
  const auto v = n->get<std::int64_t>();
  return v >= 0 && static_cast<std::size_t>(v) <= documents;
}
}  // namespace

void XPCMLXRerankResponse::validate(const XPCMLXRerankRequest& request) const {
  // Applies the size cap before the text is parsed.
  validate();
  if (taskID != request.taskID || engineUsed != kEngineUsed) raise(MLXRerankError::malformedResponse);
  // The upper bound equals 100 documents of 1,024 tokens each.
  if (tokenCount < 1 || tokenCount > 102'400) raise(MLXRerankError::malformedResponse);
  const Json doc = json::parse(inlineResultJSON);
  const Json* results = result_document::listHeader(doc, request.modelID, "results", request.documents.size());
  // The null test must come first, because the loop below dereferences the list. The usage in the
  // text must also agree with the reply's own token count.
  if (!results || !result_document::hasUsage(doc, tokenCount) || !hasTruncationCount(doc, request.documents.size()))
    raise(MLXRerankError::malformedResponse);
  for (std::size_t i = 0; i < results->size(); ++i)
    if (!isScoreEntry((*results)[i], i)) raise(MLXRerankError::malformedResponse);
}

XPCMLXRerankResponse XPCMLXRerankResponse::fromJson(const Json& o) { return {MeteredResult::fromJson(o)}; }

}  // namespace tolvane
