// TolvaneToolExecutorService: started by the app's activator for one status
// question, without network access; answers it and exits.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/Execution/tool_executor_service_protocol.h"
#include "platform/exec/clock.h"
#include "platform/sandbox/network_sandbox.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/service_listener.h"
#include "platform/xpc/service_socket.h"
#include "tool-executor-service/host_virtualization.h"
#include "tool-executor-service/tool_executor_service.h"

#if TOLVANE_TESTING
#include "app/Execution/tool_guest_lifecycle_steps.h"
#include "platform/exec/virtual_clock.h"
#include "platform/storage/block_device_facts.h"
#endif

using namespace tolvane;

int main(int argc, char** argv) {
  // Nothing this service creates (clones, their partial files) is for other
  // accounts, whatever umask it was started with.
  ::umask(077);
  std::filesystem::path devRoot = "/dev";
  std::shared_ptr<exec::Clock> clock = exec::systemClock();
  bool assumeVirtualization = false;
  for (int i = 1; i + 1 < argc; i += 2) {
#if TOLVANE_TESTING
    // Test builds only: a device tree, a wall time (seconds since 1970), the
    // test volumes taken for protected internal storage, a host taken to run
    // guests (the checks up to the guest's boot need no KVM), and a
    // clone-life step at which the process kills itself.
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--dev-root") devRoot = value;
    if (option == "--wall-time")
      clock = std::make_shared<exec::VirtualClock>(exec::WallTime(std::chrono::seconds(std::stoll(value))));
    if (option == "--assume-protected-storage" && value == "yes")
      setBlockDeviceFactsProbeForTesting([](dev_t) { return BlockDeviceFacts{true, false, true}; });
    if (option == "--assume-virtualization" && value == "yes") assumeVirtualization = true;
    if (option == "--kill-at")
      setToolGuestLifecycleStepHookForTesting([value](std::string_view step) {
        if (step == value) ::kill(::getpid(), SIGKILL);
      });
#endif
  }
  // Any program of the app's user could reach the socket, so only the
  // process that spawned this one (the app's activator) is admitted.
  if (::getppid() == 1) {
    std::fprintf(stderr, "TolvaneToolExecutorService: the service is started by the app.\n");
    return 1;
  }
  xpc::PeerRequirement requirement = xpc::PeerRequirement::sameUser();
  requirement.pid = ::getppid();
  try {
    sandbox::dropNetworkAccess();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TolvaneToolExecutorService: cannot drop network access: %s\n", error.what());
    return 1;
  }
  auto listener = xpc::takeActivatedSocket();
  if (!listener) {
    std::fprintf(stderr, "TolvaneToolExecutorService: started without a listening socket; nothing to serve.\n");
    return 1;
  }
  ToolExecutorChecks checks = ToolExecutorChecks::system(clock, HostGuestLimits::probe(devRoot));
  checks.virtualizationSupported = [devRoot, assumeVirtualization] {
    return assumeVirtualization || hostSupportsVirtualization(devRoot);
  };
  ToolExecutorProcessGate gate;
  xpc::ServiceListener service(std::move(*listener), toolExecutorServiceMethodTableHash(), requirement,
                               {xpc::Timers::system(), {}});
  try {
    service.run([&]() -> std::optional<xpc::ServiceListener::Admission> {
      return xpc::ServiceListener::Admission{
          [&](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
            // The reply's bytes are on the socket once this returns: the peer
            // still reads them after the process is gone.
            if (serveToolExecutorCall(gate, checks, method, std::move(args), std::move(reply))) std::_Exit(0);
          },
          {}};
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TolvaneToolExecutorService: the listening socket failed: %s\n", error.what());
  }
  return 1;
}
