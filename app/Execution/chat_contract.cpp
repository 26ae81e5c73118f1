#include "app/Execution/chat_contract.h"

#include <utility>
#include <vector>

#include "app/chat_batch_policy.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCMLXLLMContractError;

std::string_view errorDomain(XPCMLXLLMContractError) noexcept { return "XPCMLXLLMContractError"; }

std::string_view errorDescription(XPCMLXLLMContractError e) noexcept {
  switch (e) {
    case E::invalidTaskID: return "XPC MLX request has an invalid task id";
    case E::invalidModelID: return "XPC MLX request has an invalid model id";
    case E::invalidManifest: return "XPC MLX request requires a bounded signed model manifest";
    case E::invalidPayload: return "input_rejected: MLX request JSON is invalid or exceeds 1 MiB";
    case E::resultTooLarge: return "result_rejected: MLX response exceeds 4 MiB";
    case E::malformedResponse: return "isolated MLX worker returned an invalid response";
  }
  return {};
}

namespace chat_payload {
namespace {
constexpr std::size_t kMaxMessages = 256;
constexpr std::size_t kMaxToolCalls = 64;
constexpr std::size_t kMaxTools = 64;
constexpr std::size_t kMaxValues = 20'000;
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxEntries = 20'000;

bool isKnownRole(std::string_view role) {
  std::string lower = contracts::asciiLowercase(role);
  return lower == "system" || lower == "user" || lower == "assistant" || lower == "tool";
}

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
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  std::size_t taken = 0;
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (taken >= kMaxValues || depth > kMaxDepth) return false;
    if (v->is_array() || v->is_object()) {
      if (v->size() > kMaxEntries) return false;
      for (const Json& child : *v) stack.emplace_back(&child, depth + 1);
    }
    ++taken;
  }
  return true;
}
}  // namespace chat_payload

void XPCMLXLLMRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) raise(E::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(E::invalidModelID);
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(E::invalidPayload);
  if (batchGroup && !ChatBatchPolicy::isValidGroup(*batchGroup)) raise(E::invalidPayload);
  if (batchMaxRows && (*batchMaxRows < 1 || *batchMaxRows > 8)) raise(E::invalidPayload);
  if (batchGroup.has_value() != batchMaxRows.has_value()) raise(E::invalidPayload);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(E::invalidManifest);
  if (payloadJSON.empty() || payloadJSON.size() > kPayloadMaxBytes) raise(E::invalidPayload);
  std::optional<Json> payload = contracts::detail::parseObject(payloadJSON);
  if (!payload) raise(E::invalidPayload);
  if (!chat_payload::hasBoundedInputShape(*payload)) raise(E::invalidPayload);
  if (!chat_payload::hasBoundedJSONShape(*payload)) raise(E::invalidPayload);
}

Json XPCMLXLLMRequest::toJson() const {
  Json o{{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(o, "signed_manifest_json", signedManifestJSON);
  contracts::putBytes(o, "payload_json", payloadJSON);
  contracts::putOptional(o, "resident_idle_seconds", residentIdleSeconds);
  contracts::putOptional(o, "batch_group", batchGroup);
  contracts::putOptional(o, "batch_max_rows", batchMaxRows);
  return o;
}

XPCMLXLLMRequest XPCMLXLLMRequest::fromJson(const Json& o) {
  XPCMLXLLMRequest r;
  r.taskID = json::requireString(o, "task_id");
  r.modelID = json::requireString(o, "model_id");
  r.signedManifestJSON = contracts::requireBytes(o, "signed_manifest_json");
  r.payloadJSON = contracts::requireBytes(o, "payload_json");
  r.residentIdleSeconds = json::optionalInt<std::int64_t>(o, "resident_idle_seconds");
  r.batchGroup = json::optionalString(o, "batch_group");
  r.batchMaxRows = json::optionalInt<std::int64_t>(o, "batch_max_rows");
  return r;
}

namespace {
constexpr std::int64_t kMaxMs = 86'400'000;
bool isMs(std::int64_t v) { return v >= 0 && v <= kMaxMs; }
}  // namespace

bool XPCMLXLLMTimings::valid() const noexcept {
  return isMs(materializeMs) && isMs(loadMs) && isMs(firstTokenMs) && isMs(decodeMs) && isMs(decodeTokens) &&
         (!batchRowsMax || (*batchRowsMax >= 1 && *batchRowsMax <= 8)) &&
         (!batchRowsAvgX100 || (*batchRowsAvgX100 >= 100 && *batchRowsAvgX100 <= 800));
}

Json XPCMLXLLMTimings::toJson() const {
  Json o{{"materialize_ms", materializeMs}, {"load_ms", loadMs},         {"first_token_ms", firstTokenMs},
         {"decode_ms", decodeMs},           {"decode_tokens", decodeTokens}, {"resident_hit", residentHit}};
  contracts::putOptional(o, "batch_rows_max", batchRowsMax);
  contracts::putOptional(o, "batch_rows_avg_x100", batchRowsAvgX100);
  return o;
}

XPCMLXLLMTimings XPCMLXLLMTimings::fromJson(const Json& o) {
  XPCMLXLLMTimings t;
  json::asObject(o, "timings");
  t.materializeMs = json::requireInt<std::int64_t>(o, "materialize_ms");
  t.loadMs = json::requireInt<std::int64_t>(o, "load_ms");
  t.firstTokenMs = json::requireInt<std::int64_t>(o, "first_token_ms");
  t.decodeMs = json::requireInt<std::int64_t>(o, "decode_ms");
  t.decodeTokens = json::requireInt<std::int64_t>(o, "decode_tokens");
  t.residentHit = json::requireBool(o, "resident_hit");
  t.batchRowsMax = json::optionalInt<std::int64_t>(o, "batch_rows_max");
  t.batchRowsAvgX100 = json::optionalInt<std::int64_t>(o, "batch_rows_avg_x100");
  return t;
}

void XPCMLXLLMResponse::validate() const {
  if (!contracts::isModelScopedID(taskID) || !contracts::isModelScopedID(modelID)) raise(E::malformedResponse);
  if (!contracts::isFiniteNonNegative(durationSeconds)) raise(E::malformedResponse);
  if (promptTokens < 0 || completionTokens < 0) raise(E::malformedResponse);
  if (!contracts::isValidInlineResult(inlineResultJSON, kResultMaxBytes)) raise(E::malformedResponse);
  if (!contracts::isJsonObjectText(inlineResultJSON)) raise(E::malformedResponse);
  if (timings && !timings->valid()) raise(E::malformedResponse);
  if (nativeFirstTokenMs && !isMs(*nativeFirstTokenMs)) raise(E::malformedResponse);
}

Json XPCMLXLLMResponse::toJson() const {
  Json o{{"task_id", taskID},
         {"model_id", modelID},
         {"inline_result_json", inlineResultJSON},
         {"duration_seconds", durationSeconds},
         {"prompt_tokens", promptTokens},
         {"completion_tokens", completionTokens}};
  if (timings) o["timings"] = timings->toJson();
  contracts::putOptional(o, "native_first_token_ms", nativeFirstTokenMs);
  return o;
}

XPCMLXLLMResponse XPCMLXLLMResponse::fromJson(const Json& o) {
  XPCMLXLLMResponse r;
  r.taskID = json::requireString(o, "task_id");
  r.modelID = json::requireString(o, "model_id");
  r.inlineResultJSON = json::requireString(o, "inline_result_json");
  r.durationSeconds = json::requireDouble(o, "duration_seconds");
  r.promptTokens = json::requireInt<std::int64_t>(o, "prompt_tokens");
  r.completionTokens = json::requireInt<std::int64_t>(o, "completion_tokens");
  if (const Json* t = json::optional(o, "timings")) r.timings = XPCMLXLLMTimings::fromJson(*t);
  r.nativeFirstTokenMs = json::optionalInt<std::int64_t>(o, "native_first_token_ms");
  return r;
}

}  // namespace tolvane
