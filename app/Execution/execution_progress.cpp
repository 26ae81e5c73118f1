/*
 * Encodes and decodes the poll records and decides which replies the app accepts. Both accept
 * functions decode through decodeQuietly, which turns malformed JSON into an empty result, and
 * then apply their own range rules. Progress outside its limits is refused, while overlong text is
 * shortened and kept.
 */
#include "app/Execution/execution_progress.h"

#include "platform/unicode/unicode.h"

namespace tolvane {

using contracts::Json;

namespace {
constexpr auto mapExecutionProgress = [](auto& io, auto& r) {
  io.required("stage", r.stage);
  io.required("done", r.done);
  io.required("total", r.total);
};

constexpr auto mapExecutionText = [](auto& io, auto& r) {
  io.required("next", r.next);
  io.required("text", r.text);
};
}  // namespace

Json XPCExecutionProgress::toJson() const { return record_mapping::encode(*this, mapExecutionProgress); }

XPCExecutionProgress XPCExecutionProgress::fromJson(const Json& object) {
  return record_mapping::decode<XPCExecutionProgress>(object, mapExecutionProgress);
}

namespace {
constexpr std::size_t kMaxProgressReplyBytes = 256;
constexpr std::int64_t kMaxProgressTotal = 10'000;
constexpr contracts::AsciiClass kStageClass("a-z_");

// Empty covers both failures: a reply that does not parse to an object, and an object whose
// members do not fit the record. Exceptions other than JsonError still reach the caller.
template <class Record>
std::optional<Record> decodeQuietly(std::string_view reply) {
  std::optional<Json> object = contracts::detail::parseObject(reply);
  if (!object) return std::nullopt;
  try {
    return Record::fromJson(*object);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<XPCExecutionProgress> XPCExecutionProgress::accept(std::string_view reply) {
  // The size is tested before parsing, so an oversized reply costs no decoding.
  if (reply.empty() || reply.size() > kMaxProgressReplyBytes) return std::nullopt;
  auto p = decodeQuietly<XPCExecutionProgress>(reply);
  if (!p || !contracts::matchesRun(p->stage, kStageClass, 1, 32)) return std::nullopt;
  // With done at least 0, total >= done also keeps total from being negative; 0 of 0 is accepted.
  if (p->done < 0 || p->total < p->done || p->total > kMaxProgressTotal) return std::nullopt;
  return p;
}

Json XPCExecutionText::toJson() const { return record_mapping::encode(*this, mapExecutionText); }

XPCExecutionText XPCExecutionText::fromJson(const Json& object) {
  return record_mapping::decode<XPCExecutionText>(object, mapExecutionText);
}

std::optional<XPCExecutionText> XPCExecutionText::accept(std::string_view reply, std::int64_t askedAfter) {
  auto t = decodeQuietly<XPCExecutionText>(reply);
  // The test against 0 is separate because askedAfter may itself be negative: -1 after -5 has
  // advanced but is refused. A next equal to askedAfter passes.
  if (!t || t->next < 0 || t->next < askedAfter) return std::nullopt;
  // Refusing an oversized piece would ask for the same piece again forever:
  // keep what fits and move on to `next`.
  t->text.resize(unicode::utf8PrefixLength(t->text, kMaxTextBytes));
  return t;
}

}  // namespace tolvane
