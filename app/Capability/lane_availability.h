// Lanes (advertised workload ids) this machine found it cannot serve, kept
// out of the advertisement until they come back by themselves after six
// hours or are cleared. The list lives in the settings store, read afresh by
// every operation; every change moves a generation counter that the engine
// compares to republish its capability. Safe from any thread: one lock
// covers each whole read-modify-write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/defaults_value.h"
#include "platform/exec/clock.h"

namespace tolvane {

namespace defaults {
class Defaults;
}  // namespace defaults

class LaneAvailability {
 public:
  struct Entry {
    std::string runtimeId;
    std::string reason;
    exec::WallTime disabledAt;
    bool operator==(const Entry&) const = default;
  };
  using List = std::map<std::string, Entry>;

  static constexpr std::string_view kKey = "tv.lane_disabled.v1";
  static constexpr std::chrono::seconds kReprobeWindow{21'600};

  // Entries live in `store` (the app's settings store in the product); their
  // window runs on `clock`.
  LaneAvailability(defaults::Defaults& store, std::shared_ptr<const exec::Clock> clock);

  bool isDisabled(const std::string& runtimeId);
  // Keeps an existing entry (its reason and time) untouched.
  void disable(const std::string& runtimeId, const std::string& reason);
  void clear(const std::string& runtimeId);
  // Entries inside their window, newest first; elapsed ones stay stored.
  std::vector<Entry> active();
  void expireElapsed();
  std::uint64_t generation() const { return generation_.load(); }

  // The stored form: {"<id>": {"runtimeId", "reason", "disabledAt"}} with
  // "disabledAt" in seconds since 2001-01-01T00:00:00Z. Undecodable -> empty.
  static defaults::Bytes encode(const List& list);
  static List decode(const defaults::Bytes& bytes);

 private:
  List load() const;
  void save(const List& list);
  bool inWindow(const Entry& entry, exec::WallTime now) const { return now - entry.disabledAt < kReprobeWindow; }

  defaults::Defaults& store_;
  std::shared_ptr<const exec::Clock> clock_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tolvane
