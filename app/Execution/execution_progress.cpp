#include "app/Execution/execution_progress.h"

namespace tolvane {

using contracts::Json;

Json XPCExecutionProgress::toJson() const { return Json{{"stage", stage}, {"done", done}, {"total", total}}; }

XPCExecutionProgress XPCExecutionProgress::fromJson(const Json& o) {
  return {json::requireString(o, "stage"), json::requireInt<std::int64_t>(o, "done"),
          json::requireInt<std::int64_t>(o, "total")};
}

namespace {
constexpr std::size_t kMaxProgressReplyBytes = 256;
constexpr std::int64_t kMaxProgressTotal = 10'000;
constexpr contracts::AsciiClass kStageClass("a-z_");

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
  if (reply.empty() || reply.size() > kMaxProgressReplyBytes) return std::nullopt;
  auto p = decodeQuietly<XPCExecutionProgress>(reply);
  if (!p || !contracts::matchesRun(p->stage, kStageClass, 1, 32)) return std::nullopt;
  if (p->done < 0 || p->total < p->done || p->total > kMaxProgressTotal) return std::nullopt;
  return p;
}

Json XPCExecutionText::toJson() const { return Json{{"next", next}, {"text", text}}; }

XPCExecutionText XPCExecutionText::fromJson(const Json& o) {
  return {json::requireInt<std::int64_t>(o, "next"), json::requireString(o, "text")};
}

std::optional<XPCExecutionText> XPCExecutionText::accept(std::string_view reply, std::int64_t askedAfter) {
  auto t = decodeQuietly<XPCExecutionText>(reply);
  if (!t || t->next < 0 || t->next < askedAfter || t->text.size() > kMaxTextBytes) return std::nullopt;
  return t;
}

}  // namespace tolvane
