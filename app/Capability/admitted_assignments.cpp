#include "app/Capability/admitted_assignments.h"

#include <algorithm>

#include "platform/json/strict_json.h"

namespace tolvane {

using Failure = TerminalDeliveryOutbox::Failure;

AdmittedAssignments::Bytes AdmittedAssignments::encode(const std::vector<Entry>& entries) {
  json::Json list = json::Json::array();
  for (const auto& entry : entries) {
    json::Json object{{"taskId", entry.taskId}, {"generation", entry.generation}};
    if (entry.terminalDeliveryVersion) object["terminalDeliveryVersion"] = *entry.terminalDeliveryVersion;
    list.push_back(std::move(object));
  }
  const std::string text = json::dump(list);
  return Bytes(text.begin(), text.end());
}

std::vector<AdmittedAssignments::Entry> AdmittedAssignments::decode(const Bytes& bytes) {
  const json::Json list = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const json::Json& array = json::asArray(list, "");
  if (array.size() > kMaximumEntries) throw Failure(Failure::Kind::invalidSnapshot);
  std::vector<Entry> entries;
  for (const auto& item : array) {
    json::asObject(item, "entry");
    Entry entry;
    entry.taskId = json::requireString(item, "taskId");
    entry.generation = json::requireInt<std::int64_t>(item, "generation");
    if (item.contains("terminalDeliveryVersion"))
      entry.terminalDeliveryVersion = json::requireInt<std::int64_t>(item, "terminalDeliveryVersion");
    if (entry.taskId.empty() || entry.generation < 0) throw Failure(Failure::Kind::invalidSnapshot);
    entries.push_back(std::move(entry));
  }
  return entries;
}

AdmittedAssignments::AdmittedAssignments(Persistence persistence) : persistence_(std::move(persistence)) {
  if (auto bytes = persistence_.load()) entries_ = decode(*bytes);
}

void AdmittedAssignments::commit(std::vector<Entry> next) {
  persistence_.save(encode(next));
  entries_ = std::move(next);
}

void AdmittedAssignments::add(const Entry& entry) {
  if (entry.taskId.empty() || entry.generation < 0) throw Failure(Failure::Kind::invalidFrame);
  std::vector<Entry> next = entries_;
  std::erase_if(next, [&](const Entry& e) { return e.taskId == entry.taskId; });
  if (next.size() >= kMaximumEntries) throw Failure(Failure::Kind::capacity);
  next.push_back(entry);
  if (next != entries_) commit(std::move(next));
}

void AdmittedAssignments::remove(const std::string& taskId, std::optional<std::int64_t> generation) {
  std::vector<Entry> next = entries_;
  std::erase_if(next, [&](const Entry& e) { return e.taskId == taskId && (!generation || e.generation == *generation); });
  if (next.size() != entries_.size()) commit(std::move(next));
}

void AdmittedAssignments::purge() {
  entries_.clear();
  persistence_.purge();
}

}  // namespace tolvane
