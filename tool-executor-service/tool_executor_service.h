#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/exec/clock.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"
#include "tool-executor-service/guest_configuration_check.h"

namespace tolvane {

// One request per process: the first call that reaches the service claims
// it for good; every later call, on any connection, is refused as busy.
class ToolExecutorProcessGate {
 public:
  bool claim();

 private:
  std::mutex mutex_;
  bool claimed_ = false;
};

// The two places the app grants with the request, as descriptors it opened.
struct ToolGuestPlaces {
  posix::UniqueFd bundle;
  posix::UniqueFd taskDirectory;
};

struct ToolExecutorChecks {
  std::function<bool()> virtualizationSupported;
  // The bundle, configuration, storage, recovery and clone checks; throws a
  // DomainError naming the check that failed.
  std::function<void(ToolGuestPlaces)> validate;

  // This machine's host check and the place checks: the pair, the base's
  // machine against `host`, and the clone life with the clone's machine.
  // The recovery grace of stale clones is measured on `clock`'s wall time.
  static ToolExecutorChecks system(std::shared_ptr<exec::Clock> clock, HostGuestLimits host = HostGuestLimits::probe());
};

// Serves one incoming call. Returns true when the process has answered its
// one request (the reply is on the socket) and must now end with status 0.
bool serveToolExecutorCall(ToolExecutorProcessGate& gate, const ToolExecutorChecks& checks, const std::string& method,
                           xpc::Message args, xpc::ReplyHandle reply);

}  // namespace tolvane
