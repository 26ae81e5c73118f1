#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Execution/tool_guest_bundle_lease.h"
#include "app/Execution/tool_guest_storage_authorization.h"
#include "platform/exec/clock.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/peer_check.h"

namespace tolvane {

// The app's question to the tool-executor service: which tool workloads may
// be advertised. Every failure of any kind (no grant, a stale or refused
// grant, the owner changing the places meanwhile, no service, an error
// reply, no reply within a minute, a record that does not read or does not
// say ready) is the empty list; nothing is thrown, shown or logged. Both
// grants are released before the answer is delivered, on every path.
struct ToolExecutorCapabilityBroker {
  static constexpr std::chrono::seconds kReplyDeadline{60};

  struct Context {
    ToolGuestStorageSelection* selection = nullptr;
    // A socket connected to a fresh service instance (one per request).
    std::function<posix::UniqueFd()> connect;
    std::optional<xpc::PeerRequirement> service;
    std::shared_ptr<exec::Clock> clock;
    VolumeProbe probe = probeVolume;
  };

  static asio::awaitable<std::vector<std::string>> readyWorkloadIDs(Context context);

  // How the app reaches the installed service: the service program beside
  // this one, started on demand by an activator this process owns (the
  // service admits only the process that started it); its waits on `clock`.
  static Context installed(ToolGuestStorageSelection& selection, std::shared_ptr<exec::Clock> clock);
};

}  // namespace tolvane
