#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Capability/stored_list.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/clock.h"

namespace tolvane {

// Terminal frames ("complete"/"failed") of durable assignments, kept until the
// router's signed terminal_ack, a signed cancel, or 300 s after storing. Every
// change is written through the persistence before the list in memory changes,
// so memory never runs ahead of what is stored. Owned by the coordinator link.
class TerminalDeliveryOutbox {
 public:
  using Bytes = StoredListPersistence::Bytes;
  using Persistence = StoredListPersistence;

  struct Entry {
    std::string taskId;
    std::int64_t deliveryGeneration = 0;
    exec::WallTime expiresAt;  // stored as seconds since 1970
    Bytes frame;
    bool operator==(const Entry&) const = default;
  };

  class Failure : public DomainError {
   public:
    enum class Kind { invalidFrame, capacity, conflictingTerminal, invalidSnapshot };
    static constexpr const auto& kDomain = error_domain::kTerminalDeliveryOutbox;
    explicit Failure(Kind kind);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  static constexpr std::size_t kMaximumFrameBytes = 1'048'576;
  static constexpr std::size_t kMaximumEntries = 32;
  static constexpr std::size_t kMaximumTotalFrameBytes = 8'388'608;
  static constexpr std::chrono::seconds kLifetime{300};

  // Loads the stored list: expired entries are dropped and entries dated more
  // than one lifetime ahead (a wall clock stepped back) are clamped to
  // now + kLifetime, saving when either happened. A list that breaks another
  // limit fails with invalidSnapshot.
  TerminalDeliveryOutbox(Persistence persistence, exec::WallTime now);

  void enqueue(const std::string& taskId, std::int64_t generation, const Bytes& frame, exec::WallTime now);
  void acknowledge(const std::string& taskId, std::int64_t generation, const std::string& outcome, bool isSigned);
  void cancel(const std::string& taskId, bool isSigned);
  void expire(exec::WallTime now);
  // Takes in entries recovered from elsewhere (a stored list that was set
  // aside): those still within their lifetime, not already held and within
  // the limits, with expiries clamped as at load. Answers how many of
  // `entries` are now held (taken in, or held already); the rest did not fit
  // or had expired.
  std::size_t merge(const std::vector<Entry>& entries, exec::WallTime now);
  std::vector<Entry> framesForRetry(exec::WallTime now) const;
  bool contains(const std::string& taskId, std::int64_t generation) const;
  void purge();

  const std::vector<Entry>& entries() const { return list_.entries(); }

  // The stored form: a JSON array of {"taskId","deliveryGeneration","expiresAt","frame"(base64)}.
  static Bytes encode(const std::vector<Entry>& entries);
  static std::vector<Entry> decode(const Bytes& bytes);

 private:
  StoredList<Entry> list_;
};

}  // namespace tolvane
