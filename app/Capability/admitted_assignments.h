// The assignments this machine has acknowledged and whose outcome is not yet
// stored in the outbox, kept on disk beside the terminal outbox (sealed under
// the same key), so that a provider killed while a job runs reports the job as
// failed at its next start instead of leaving the router to find out by its
// lease. A task that finished while the outbox was full keeps its outcome here
// until the outbox has room, so that neither a restart nor a kill loses it.
// Plain state: the link serialises calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/Capability/stored_list.h"
#include "app/Capability/terminal_delivery_outbox.h"

namespace tolvane {

class AdmittedAssignments {
 public:
  using Bytes = StoredListPersistence::Bytes;
  using Persistence = StoredListPersistence;

  // What the next start needs to report the task: who it was and how its
  // outcome travels. Nothing of the job's input or URLs is kept.
  struct Entry {
    std::string taskId;
    std::int64_t generation = 0;
    std::optional<std::int64_t> terminalDeliveryVersion;
    // The finished outcome waiting for room in the outbox, as the outbox will
    // hold it (same task and generation); none while the task runs.
    std::optional<TerminalDeliveryOutbox::Entry> outcome;
    bool operator==(const Entry&) const = default;
  };

  // More than the link can hold in flight; a full list refuses the next one.
  static constexpr std::size_t kMaximumEntries = 256;
  // All waiting outcomes together: what a full outbox holds, so the sealed
  // file stays within its cap.
  static constexpr std::size_t kMaximumOutcomeBytes = TerminalDeliveryOutbox::kMaximumTotalFrameBytes;

  // Loads the stored list. A list that cannot be decoded or breaks the limits
  // throws (json::JsonError or TerminalDeliveryOutbox::Failure).
  explicit AdmittedAssignments(Persistence persistence);

  // Each change is saved before the list in memory changes; a failed save
  // throws and leaves the list as it was. An entry replaces the task's entry
  // (an outcome joins its task's record); one past the limits fails with
  // capacity, a malformed one with invalidFrame.
  void add(const Entry& entry);
  // Removes the task's entry (of that generation, or of any); nothing when absent.
  void remove(const std::string& taskId, std::optional<std::int64_t> generation);
  void purge();

  const std::vector<Entry>& entries() const { return list_.entries(); }

  // The stored form: a JSON array of
  // {"taskId","generation"[,"terminalDeliveryVersion"][,"outcome"(an outbox entry)]}.
  static Bytes encode(const std::vector<Entry>& entries);
  static std::vector<Entry> decode(const Bytes& bytes);

 private:
  StoredList<Entry> list_;
};

}  // namespace tolvane
