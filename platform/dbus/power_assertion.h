// Keeps the machine from idle sleep while work is possible or running: one
// shared, reference-counted logind inhibitor ("idle:sleep", mode "block"). The
// first acquire takes the inhibitor, the last release closes its descriptor,
// releaseAll drops it at once. Without logind, acquires hold nothing and the
// machine may sleep. Callable from any thread; calls are serialised.
#pragma once

#include <mutex>
#include <string>

#include "platform/dbus/dbus_bus.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

class PowerAssertion {
 public:
  static constexpr const char* kAvailableReason = "Tolvane is available to earn";
  static constexpr const char* kRunningReason = "Tolvane is running a task";

  // The process-wide holder, on the system bus.
  static PowerAssertion& shared();

  explicit PowerAssertion(dbus::BusTarget target);

  // The first reference's reason names the inhibitor for its whole life. A
  // failed inhibit leaves the count at 0, so the releases that follow find
  // nothing to release.
  void acquire(const std::string& reason);
  void release();
  void releaseAll();

  int holdCount() const;
  bool held() const;

 private:
  dbus::BusTarget target_;
  mutable std::mutex mutex_;
  int holdCount_ = 0;
  posix::UniqueFd inhibitor_;
};

}  // namespace tolvane
