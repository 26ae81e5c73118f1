/*
 * Checks metered results and the list-shaped JSON documents they may carry, and maps the result
 * record to and from JSON. The lookup helpers answer false or null for missing keys and wrong
 * types, so a malformed document is reported as a mismatch.
 */
#include "app/Execution/ranked_result_document.h"

#include "app/Execution/contract_conventions.h"

namespace tolvane::result_document {

using json::Json;

// A zero token count is valid, but an empty task id or engine name is not.
bool MeteredResult::hasValidFields(std::size_t resultMaxBytes) const {
  return !taskID.empty() && contracts::isValidInlineResult(inlineResultJSON, resultMaxBytes) &&
         contracts::isFiniteNonNegative(durationSeconds) && tokenCount >= 0 && !engineUsed.empty();
}

namespace {
constexpr auto mapMeteredResult = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("engine_used", r.engineUsed);
  io.required("token_count", r.tokenCount);
  io.optional("resident_hit", r.residentHit);
};
}  // namespace

Json MeteredResult::toJson() const { return record_mapping::encode(*this, mapMeteredResult); }

MeteredResult MeteredResult::fromJson(const Json& object) {
  return record_mapping::decode<MeteredResult>(object, mapMeteredResult);
}

bool hasString(const Json& object, std::string_view key, std::string_view expected) {
  auto it = object.find(key);
  // The type test must precede get_ref, which throws when the value is not a string.
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

namespace {
bool hasInteger(const Json& object, std::string_view key, std::int64_t expected) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Compares as unsigned so that a huge value cannot wrap: 18446744073709551615 read as signed
  // would equal -1.
  if (it->is_number_unsigned()) return expected >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  // Floating-point numbers fail here, so 3.0 does not match 3.
  return it->is_number_integer() && it->get<std::int64_t>() == expected;
}
}  // namespace

bool hasIndex(const Json& object, std::size_t index) {
  return hasInteger(object, "index", static_cast<std::int64_t>(index));
}

// Returns a pointer into doc, valid only while doc lives and its list stays unchanged. Callers may
// treat the entries as objects, since each has been checked.
const Json* listHeader(const Json& doc, std::string_view modelID, std::string_view listKey, std::size_t count) {
  if (!doc.is_object() || !hasString(doc, "object", "list") || !hasString(doc, "model", modelID)) return nullptr;
  auto list = doc.find(listKey);
  if (list == doc.end() || !list->is_array() || list->size() != count) return nullptr;
  for (const Json& entry : *list)
    if (!entry.is_object()) return nullptr;
  return &*list;
}

// Both counters must equal the same number, so a total that differs from the prompt count fails.
bool hasUsage(const Json& doc, std::int64_t tokens) {
  auto usage = doc.find("usage");
  return usage != doc.end() && usage->is_object() && hasInteger(*usage, "prompt_tokens", tokens) &&
         hasInteger(*usage, "total_tokens", tokens);
}

}  // namespace tolvane::result_document
