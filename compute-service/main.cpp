// TolvaneComputeService: started by socket activation (the app's activator
// or a systemd socket unit), without network access, one claim at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/Execution/compute_service_protocol.h"
#include "app/Models/model_resource_profile.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/Handlers/chat_row_entry.h"
#include "compute-service/Handlers/job_table.h"
#include "compute-service/audit_log.h"
#include "compute-service/JobFamilies/job_family_handlers.h"
#include "compute-service/JobFamilies/job_family_module.h"
#include "compute-service/compute_service.h"
#include "compute-service/compute_service_process_gate.h"
#include "compute-service/memory_pressure_poller.h"
#include "compute-service/memory_pressure_source.h"
#include "compute-service/scratch_guard.h"
#include "compute-service/scratch_lease.h"
#include "platform/exec/run_until_complete.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/log/logger.h"
#include "platform/posix/test_build_settings.h"
#include "platform/posix/user_id.h"
#include "platform/sandbox/network_sandbox.h"
#include "platform/storage/sensitive_storage_policy.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/service_listener.h"
#include "platform/xpc/service_socket.h"

using namespace tolvane;

namespace {

const log::Logger& auditLog() { return computeServiceAuditLog(); }

// The temporary directory on protected storage, or nothing (refuse the
// connection; the claim budget is untouched).
std::optional<std::filesystem::path> protectedTemporaryDirectory() {
  try {
    return SensitiveStoragePolicy::validateCustomerWritableDirectory(ComputeServicePrivateScratch::temporaryDirectory());
  } catch (const std::exception&) {
    auditLog().error("XPC connection rejected: protected storage policy unavailable");
    return std::nullopt;
  }
}

// Holds the claim already: any failure here retires the process. A claim that
// joins a running chat batch must not empty the scratch under the batch's
// model copy.
void prepareScratchOrRetire(ComputeServiceProcessGate& gate, const std::filesystem::path& temporaryDirectory,
                            const Claim& claim) {
  if (ComputeServiceScratchLease::processLease() == nullptr) {
    auditLog().error("XPC connection rejected: process scratch lease unavailable");
    gate.retireProcess(1);
  }
  bool prepared = false;
  const auto contents = claim.provisional ? ComputeServiceScratchGuard::Contents::keptForTheBatch
                                          : ComputeServiceScratchGuard::Contents::empty;
  if (auto scratch = ComputeServiceScratchGuard::prepareAndVerify(temporaryDirectory, contents)) {
    try {
      SensitiveStoragePolicy::validateCustomerWritableDirectory(*scratch);
      prepared = true;
    } catch (const std::exception&) {
    }
  }
  if (!prepared) {
    auditLog().error("XPC connection rejected: private scratch cleanup failed");
    gate.retireProcess(1);
  }
}

// Admits a peer that passed the check: claims the process (waiting up to
// the claim's wait while another claim ends) and readies the private
// scratch; nothing = close the connection unanswered.
asio::awaitable<std::optional<xpc::ServiceListener::Admission>> admitPeer(
    std::shared_ptr<ComputeServiceProcessGate> gate, std::shared_ptr<const ComputeService::JobTable> jobs) {
  const auto temporaryDirectory = protectedTemporaryDirectory();
  if (!temporaryDirectory) co_return std::nullopt;
  const std::optional<Claim> claim = co_await gate->claim();
  if (!claim) co_return std::nullopt;
  prepareScratchOrRetire(*gate, *temporaryDirectory, *claim);
  auditLog().info("signed host XPC connection admitted");
  auto request = ComputeService::create(gate, claim->token, jobs);
  co_return xpc::ServiceListener::Admission{
      [request](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
        request->handle(method, std::move(args), std::move(reply));
      },
      [request] { request->connectionDidInvalidate(); }};
}

#if TOLVANE_TESTING
// Exits 0 when a TCP connection to 127.0.0.1:port fails, 3 when it succeeds.
int probeTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 3 : 0;
}

// After the start-up lock: exits with one bit set for every route that
// opened (1 AF_INET, 2 AF_INET6, 4 AF_VSOCK, 8 AF_NETLINK, 16 a connection to
// the Unix socket at `path`, 32 a Unix datagram socket), 0 when all were refused.
int probeSockets(const char* path) {
  int opened = 0;
  const int families[] = {AF_INET, AF_INET6, AF_VSOCK, AF_NETLINK};
  for (std::size_t i = 0; i < std::size(families); ++i) {
    const int fd = ::socket(families[i], families[i] == AF_NETLINK ? SOCK_RAW : SOCK_STREAM, 0);
    if (fd >= 0) {
      opened |= 1 << i;
      ::close(fd);
    }
  }
  if (const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0); fd >= 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) opened |= 16;
    ::close(fd);
  }
  if (const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0); fd >= 0) {
    opened |= 32;
    ::close(fd);
  }
  return opened;
}
#endif

// Who may connect. Under the app's own uid any program of that user could
// reach the socket, so only the process that spawned this one (the app's
// activator) is admitted; the executable of a process outside the user
// namespace this service enters cannot be read, its pid can. Under an
// account of its own the service cannot read another user's /proc/<pid>/exe
// either (that takes ptrace rights it must not hold); there the app's uid,
// which alone can open the 0600 socket, is what the kernel vouches for.
std::optional<xpc::PeerRequirement> admittedPeer(std::optional<uid_t> appUid) {
  xpc::PeerRequirement requirement = xpc::PeerRequirement::sameUser();
  if (appUid) requirement.uid = *appUid;
  if (requirement.uid != ::getuid()) return requirement;
  if (::getppid() == 1) {
    std::fprintf(stderr, "TolvaneComputeService: under the app's uid the service is started by the app.\n");
    return std::nullopt;
  }
  requirement.pid = ::getppid();
  return requirement;
}

}  // namespace

int main(int argc, char** argv) {
  // The service shares the machine with its owner: OpenMP threads of the job
  // libraries (XGBoost, LibTorch) sleep at barriers instead of spinning, which
  // on a busy machine would stretch seconds of work into minutes. Read by
  // OpenMP when a job family module first loads it; an operator's value wins.
  ::setenv("OMP_WAIT_POLICY", "passive", 0);
  std::optional<uid_t> appUid;
  for (int i = 1; i < argc; ++i) {
    // Packaged installs run the service under its own account and name the
    // app's user here. Whom to admit is not guessed from a malformed value.
    if (std::string_view(argv[i]) != "--app-uid") continue;
    appUid = i + 1 < argc ? posix::parseUserId(argv[i + 1]) : std::nullopt;
    if (!appUid) {
      std::fprintf(stderr, "TolvaneComputeService: --app-uid takes a user id in decimal digits.\n");
      return 2;
    }
    ++i;
  }
  const bool ownAccount = appUid && *appUid != ::getuid();
  // The snapshots this service reads are the ones that app user staged.
  if (appUid) VerifiedModelStore::readStoreOf(*appUid);
  const auto requirement = admittedPeer(appUid);
  try {
    // Under its own account the unit's private network is the sandbox: a user
    // namespace would map only this account, and the app would read as the
    // overflow id.
    if (ownAccount)
      sandbox::confirmPrivateNetwork();
    else
      sandbox::dropNetworkAccess();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TolvaneComputeService: cannot drop network access: %s\n", error.what());
    return 1;
  }
#if TOLVANE_TESTING
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--probe-tcp") return probeTcp(std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--probe-sockets") {
      sandbox::lockConnections();
      return probeSockets(argv[i + 1]);
    }
  }
  // Models a local coordinator offers for testing, with the app's profiles.
  GeneratedModelResourceProfiles::addFromTestBuildSetting();
#endif
  if (!requirement) return 1;
  auto listener = xpc::takeActivatedSocket();
  if (!listener) {
    std::fprintf(stderr, "TolvaneComputeService: started without a listening socket; nothing to serve.\n");
    return 1;
  }
  // From here on the service only accepts: it connects to no socket, so a
  // job cannot reach another local service (an X server, a session bus).
  // Before any thread starts: the filter binds the calling thread and
  // those it starts.
  try {
    sandbox::lockConnections();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TolvaneComputeService: cannot lock its connections: %s\n", error.what());
    return 1;
  }
  const std::uint64_t hash = computeServiceMethodTableHash();
  auto environment = ProcessGateEnvironment::system();
  // The last row of a chat batch ends the batch host, then the claim's leftovers.
  environment.batchIdleCleanup = [clock = environment.timers.clock](bool keepModel) {
    return handlers::chatBatchIdleCleanup(clock, keepModel);
  };
  const auto gate = ComputeServiceProcessGate::create(std::move(environment));
  gate->install();
  const xpc::Timers timers = xpc::Timers::system();
  // Memory pressure ends residency for good; kept for the life of the process.
  // A test build may be told not to watch: its residency tests run beside
  // builds that press on the machine's memory.
  const bool watchPressure = posix::testBuildSetting(posix::TestBuildSetting::memoryPressure) != "off";
  const auto memoryPressure =
      watchPressure ? MemoryPressureSource::start(timers.executor, [gate] { gate->memoryPressure(); }) : nullptr;
  // Without a pressure trigger (older kernels refuse them to unprivileged
  // processes, and cgroup limit events rarely come) the averages are read on
  // a timer.
  if (watchPressure && (!memoryPressure || memoryPressure->kind() != "psi")) {
    asio::co_spawn(timers.executor,
                   MemoryPressurePoller::run(*timers.clock, MemoryPressurePoller::readSystem,
                                             [gate] { gate->memoryPressure(); }, exec::CancelToken()),
                   asio::detached);
  }
  // Every job method; those without a worker in this build answer
  // unsupportedRunner. The kinds on heavy libraries come from the job family
  // modules beside this executable, opened when their first job arrives.
  const auto jobs = families::withJobFamilies(handlers::computeServiceJobTable(), families::builtJobFamilies(),
                                              families::serviceFolder());
  xpc::ServiceListener service(std::move(*listener), hash, *requirement,
                               {timers, {}, computeServiceArgumentLimit});
  // The accept loop and admission run on this thread; the IPC thread only
  // reads and writes.
  asio::io_context acceptContext;
  try {
    exec::runUntilComplete(acceptContext, service.serve([gate, jobs] { return admitPeer(gate, jobs); }));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TolvaneComputeService: the listening socket failed: %s\n", error.what());
  }
  gate->retireProcess(1);
}
