/*
 * Checks language-model chat requests and responses and converts them to and from JSON. One
 * generic mapping per record names its keys, and record_mapping runs it for both directions, so
 * toJson() and fromJson() cannot drift apart. Field limits are enforced in validate(), a separate
 * call that reports the first broken rule as an XPCMLXLLMContractError. For a request, validate()
 * also parses the payload text and passes it through the two chat_payload checks, first the chat
 * or prompt form, then the overall size and nesting.
 */
#include "app/Execution/chat_contract.h"

#include <utility>
#include <vector>

#include "app/chat_batch_policy.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using MLXLLMError = XPCMLXLLMContractError;

std::string_view errorDomain(XPCMLXLLMContractError) noexcept { return "XPCMLXLLMContractError"; }

std::string_view errorDescription(XPCMLXLLMContractError e) noexcept {
  switch (e) {
    case MLXLLMError::invalidTaskID: return "XPC MLX request has an invalid task id";
    case MLXLLMError::invalidModelID: return "XPC MLX request has an invalid model id";
    case MLXLLMError::invalidManifest: return "XPC MLX request requires a bounded signed model manifest";
    // Also the error for a bad idle time or bad batch settings, which have no case of their own.
    case MLXLLMError::invalidPayload: return "input_rejected: MLX request JSON is invalid or exceeds 1 MiB";
    case MLXLLMError::resultTooLarge: return "result_rejected: MLX response exceeds 4 MiB";
    case MLXLLMError::malformedResponse: return "isolated MLX worker returned an invalid response";
  }
  // Reached only for a value outside the enum. With no default label, compilers can warn when a
  // new case lacks a message.
  return {};
}

namespace chat_payload {
namespace {
constexpr std::size_t kMaxMessages = 256;
constexpr std::size_t kMaxToolCalls = 64;
constexpr std::size_t kMaxTools = 64;
// Counts the root, containers and scalars alike, but not object keys.
constexpr std::size_t kMaxValues = 20'000;
// The root is at level 0, so a value at level 32 still passes.
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxEntries = 20'000;

// Case is ignored, so "User" passes. Only a lowered copy is compared; the payload keeps its
// spelling.
bool isKnownRole(std::string_view role) {
  std::string lower = contracts::asciiLowercase(role);
  return lower == "system" || lower == "user" || lower == "assistant" || lower == "tool";
}

// The role is required, while content may be missing, null or a string. A tool_calls value that is
// not a list passes, since only list length is limited here.
bool isBoundedMessage(const Json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || !isKnownRole(role->get_ref<const std::string&>())) return false;
  auto content = message.find("content");
  if (content != message.end() && !content->is_null() && !content->is_string()) return false;
  auto calls = message.find("tool_calls");
  if (calls != message.end() && calls->is_array() && calls->size() > kMaxToolCalls) return false;
  return true;
}
}  // namespace

// A messages list takes precedence over prompt: {"messages":[],"prompt":"hi"} is refused for its
// empty list and does not fall back to the prompt. If messages is missing or not a list, a
// non-blank prompt string is required.
bool hasBoundedInputShape(const Json& payload) {
  if (!payload.is_object() || payload.empty()) return false;
  auto messages = payload.find("messages");
  if (messages != payload.end() && messages->is_array()) {
    if (messages->empty() || messages->size() > kMaxMessages) return false;
    for (const Json& m : *messages)
      if (!isBoundedMessage(m)) return false;
  } else {
    auto prompt = payload.find("prompt");
    if (prompt == payload.end() || !prompt->is_string() || contracts::isBlank(prompt->get_ref<const std::string&>()))
      return false;
  }
  auto tools = payload.find("tools");
  return !(tools != payload.end() && tools->is_array() && tools->size() > kMaxTools);
}

bool hasBoundedJSONShape(const Json& value) {
  // An explicit stack keeps deep nesting off the call stack. The pointers stay valid because the
  // tree is not modified during the walk.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  std::size_t taken = 0;
  while (!stack.empty()) {
    // Copies the entry, because pop_back() and the later pushes would invalidate a reference into
    // the vector.
    auto [v, depth] = stack.back();
    stack.pop_back();
    // Tested before counting: the 20,000th value sees taken at 19,999 and passes, the next sees
    // 20,000 and fails.
    if (taken >= kMaxValues || depth > kMaxDepth) return false;
    if (v->is_array() || v->is_object()) {
      // Checked before the children are pushed, so an oversized container does not first fill the
      // stack.
      if (v->size() > kMaxEntries) return false;
      for (const Json& child : *v) stack.emplace_back(&child, depth + 1);
    }
    ++taken;
  }
  return true;
}
}  // namespace chat_payload

// The order decides which error a request with several faults gets: a bad batch group with an
// empty manifest is invalidPayload, not invalidManifest. The payload comes last, so parsing is
// skipped once a cheaper check fails.
void XPCMLXLLMRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) raise(MLXLLMError::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(MLXLLMError::invalidModelID);
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(MLXLLMError::invalidPayload);
  if (batchGroup && !ChatBatchPolicy::isValidGroup(*batchGroup)) raise(MLXLLMError::invalidPayload);
  if (batchMaxRows && (*batchMaxRows < 1 || *batchMaxRows > 8)) raise(MLXLLMError::invalidPayload);
  // Group and row limit must be given together or both left out.
  if (batchGroup.has_value() != batchMaxRows.has_value()) raise(MLXLLMError::invalidPayload);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(MLXLLMError::invalidManifest);
  // The size is tested before parsing, which bounds the parser's work to 1 MiB of text.
  if (payloadJSON.empty() || payloadJSON.size() > kPayloadMaxBytes) raise(MLXLLMError::invalidPayload);
  std::optional<Json> payload = contracts::detail::parseObject(payloadJSON);
  if (!payload) raise(MLXLLMError::invalidPayload);
  if (!chat_payload::hasBoundedInputShape(*payload)) raise(MLXLLMError::invalidPayload);
  if (!chat_payload::hasBoundedJSONShape(*payload)) raise(MLXLLMError::invalidPayload);
}

namespace {
// r is const when encoding and mutable when decoding, hence the auto parameters. The call order is
// the key order of the encoded text, so reordering lines changes the wire form.
constexpr auto mapMLXLLMRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  // The Bytes tag selects base64 for the manifest and payload; without it they would travel as
  // plain strings.
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("payload_json", r.payloadJSON, contracts::Bytes{});
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
  io.optional("batch_group", r.batchGroup);
  io.optional("batch_max_rows", r.batchMaxRows);
};

constexpr auto mapMLXLLMTimings = [](auto& io, auto& r) {
  io.required("materialize_ms", r.materializeMs);
  io.required("load_ms", r.loadMs);
  io.required("first_token_ms", r.firstTokenMs);
  io.required("decode_ms", r.decodeMs);
  io.required("decode_tokens", r.decodeTokens);
  io.required("resident_hit", r.residentHit);
  io.optional("batch_rows_max", r.batchRowsMax);
  io.optional("batch_rows_avg_x100", r.batchRowsAvgX100);
};
}  // namespace

Json XPCMLXLLMRequest::toJson() const { return record_mapping::encode(*this, mapMLXLLMRequest); }

XPCMLXLLMRequest XPCMLXLLMRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXLLMRequest>(object, mapMLXLLMRequest);
}

namespace {
// One day: 24 x 60 x 60 x 1000.
constexpr std::int64_t kMaxMs = 86'400'000;
bool isMs(std::int64_t v) { return v >= 0 && v <= kMaxMs; }
}  // namespace

// Returns a bool and leaves the choice of error to the response. The average is scaled by 100, so
// its range of 100 to 800 matches 1 to 8 rows. decodeTokens, though a count, shares the
// millisecond range.
bool XPCMLXLLMTimings::valid() const noexcept {
  return isMs(materializeMs) && isMs(loadMs) && isMs(firstTokenMs) && isMs(decodeMs) && isMs(decodeTokens) &&
         (!batchRowsMax || (*batchRowsMax >= 1 && *batchRowsMax <= 8)) &&
         (!batchRowsAvgX100 || (*batchRowsAvgX100 >= 100 && *batchRowsAvgX100 <= 800));
}

Json XPCMLXLLMTimings::toJson() const { return record_mapping::encode(*this, mapMLXLLMTimings); }

XPCMLXLLMTimings XPCMLXLLMTimings::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXLLMTimings>(object, mapMLXLLMTimings);
}

namespace {
constexpr auto mapMLXLLMResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  // No Bytes tag here, unlike the request payload, so the result travels as an escaped JSON
  // string.
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("prompt_tokens", r.promptTokens);
  io.required("completion_tokens", r.completionTokens);
  io.optional("timings", r.timings);
  io.optional("native_first_token_ms", r.nativeFirstTokenMs);
};
}  // namespace

// Any failure is malformedResponse, including a result over the size limit. The size check comes
// before the test for a JSON object, so oversized text is not examined further.
void XPCMLXLLMResponse::validate() const {
  if (!contracts::isModelScopedID(taskID) || !contracts::isModelScopedID(modelID)) raise(MLXLLMError::malformedResponse);
  if (!contracts::isFiniteNonNegative(durationSeconds)) raise(MLXLLMError::malformedResponse);
  if (promptTokens < 0 || completionTokens < 0) raise(MLXLLMError::malformedResponse);
  if (!contracts::isValidInlineResult(inlineResultJSON, kResultMaxBytes)) raise(MLXLLMError::malformedResponse);
  if (!contracts::isJsonObjectText(inlineResultJSON)) raise(MLXLLMError::malformedResponse);
  if (timings && !timings->valid()) raise(MLXLLMError::malformedResponse);
  if (nativeFirstTokenMs && !isMs(*nativeFirstTokenMs)) raise(MLXLLMError::malformedResponse);
}

Json XPCMLXLLMResponse::toJson() const { return record_mapping::encode(*this, mapMLXLLMResponse); }

XPCMLXLLMResponse XPCMLXLLMResponse::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXLLMResponse>(object, mapMLXLLMResponse);
}

}  // namespace tolvane
