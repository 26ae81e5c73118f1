/*
 * Keeps a bounded list of admitted tasks, at most one entry per task id, and turns it into JSON
 * and back. A change is built on a copy, checked against the limits and then handed to the stored
 * list to be committed. Loading applies the same entry check and the same limits, so a list that
 * add could not have produced on those counts is refused as a whole.
 */
#include "app/Capability/admitted_assignments.h"

#include <algorithm>

#include "app/Capability/outbox_entry_json.h"
#include "app/Capability/stored_list_json.h"
#include "platform/json/strict_json.h"

namespace tolvane {

using Failure = TerminalDeliveryOutbox::Failure;

namespace {

// An outcome must carry the same task and generation as its record and a frame of 1 to
// kMaximumFrameBytes bytes. Task t-a at generation 1 with an outcome of generation 2 fails, for
// example. An entry without an outcome needs just an id and a generation of zero or more.
bool wellFormed(const AdmittedAssignments::Entry& entry) {
  if (entry.taskId.empty() || entry.generation < 0) return false;
  if (!entry.outcome) return true;
  const auto& outcome = *entry.outcome;
  return outcome.taskId == entry.taskId && outcome.deliveryGeneration == entry.generation && !outcome.frame.empty() &&
         outcome.frame.size() <= TerminalDeliveryOutbox::kMaximumFrameBytes;
}

// Counts raw frame bytes, not the size of their stored form.
std::size_t outcomeBytes(const std::vector<AdmittedAssignments::Entry>& entries) {
  std::size_t total = 0;
  for (const auto& entry : entries)
    if (entry.outcome) total += entry.outcome->frame.size();
  return total;
}

}  // namespace

// Absent optional fields are left out instead of being written as null, because decode takes a
// present key to mean a value.
AdmittedAssignments::Bytes AdmittedAssignments::encode(const std::vector<Entry>& entries) {
  return encodeJsonList(entries, [](const Entry& entry) {
    json::Json object{{"taskId", entry.taskId}, {"generation", entry.generation}};
    if (entry.terminalDeliveryVersion) object["terminalDeliveryVersion"] = *entry.terminalDeliveryVersion;
    if (entry.outcome) object["outcome"] = outboxEntryToJson(*entry.outcome);
    return object;
  });
}

std::vector<AdmittedAssignments::Entry> AdmittedAssignments::decode(const Bytes& bytes) {
  auto entries = decodeJsonList<Entry>(
      bytes,
      [](const json::Json& item) {
        Entry entry;
        entry.taskId = json::requireString(item, "taskId");
        entry.generation = json::requireInt<std::int64_t>(item, "generation");
        if (item.contains("terminalDeliveryVersion"))
          entry.terminalDeliveryVersion = json::requireInt<std::int64_t>(item, "terminalDeliveryVersion");
        if (item.contains("outcome")) entry.outcome = outboxEntryFromJson(json::asObject(item["outcome"], "outcome"));
        if (!wellFormed(entry)) throw Failure(Failure::Kind::invalidSnapshot);
        return entry;
      },
      [](std::size_t count) {
        if (count > kMaximumEntries) throw Failure(Failure::Kind::invalidSnapshot);
      });
  if (outcomeBytes(entries) > kMaximumOutcomeBytes) throw Failure(Failure::Kind::invalidSnapshot);
  return entries;
}

AdmittedAssignments::AdmittedAssignments(Persistence persistence) : list_(std::move(persistence), &encode) {
  if (auto bytes = list_.loadStored()) list_.hold(decode(*bytes));
}

void AdmittedAssignments::add(const Entry& entry) {
  if (!wellFormed(entry)) throw Failure(Failure::Kind::invalidFrame);
  std::vector<Entry> next = list_.entries();
  // The task's old entry goes before the count is checked, so a full list of 256 can still replace
  // one of its own: 255 remain and the new one fits. The replacement moves to the end.
  std::erase_if(next, [&](const Entry& e) { return e.taskId == entry.taskId; });
  if (next.size() >= kMaximumEntries) throw Failure(Failure::Kind::capacity);
  next.push_back(entry);
  if (outcomeBytes(next) > kMaximumOutcomeBytes) throw Failure(Failure::Kind::capacity);
  // Adding the last entry again unchanged writes nothing. Adding an earlier one again changes the
  // order and is therefore saved.
  if (next != list_.entries()) list_.commit(std::move(next));
}

void AdmittedAssignments::remove(const std::string& taskId, std::optional<std::int64_t> generation) {
  list_.removeIf([&](const Entry& e) { return e.taskId == taskId && (!generation || e.generation == *generation); });
}

void AdmittedAssignments::purge() { list_.purge(); }

}  // namespace tolvane
