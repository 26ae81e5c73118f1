/*
 * Serves a status call by claiming the process gate, asking whether the host can run guests, and
 * only then moving the two granted descriptors into validation. Validation turns the descriptors
 * back into paths, confirms that those paths still lead to the granted objects, and then checks
 * configuration and the life of a disposable clone. Once the gate is claimed, success and failure
 * alike return true, which tells the caller to end the process; calls turned away earlier return
 * false and leave it running.
 */
#include "tool-executor-service/tool_executor_service.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include "app/Execution/tool_executor_service_protocol.h"
#include "app/Execution/tool_guest_clone_storage.h"
#include "app/Execution/tool_guest_disposable_clone.h"
#include "app/Execution/tool_guest_runtime_status.h"
#include "app/bundle_identity.h"
#include "platform/error/domain_error.h"
#include "platform/log/logger.h"
#include "tool-executor-service/host_virtualization.h"

namespace tolvane {
namespace {

// 20 GiB, or 21,474,836,480 bytes; the ull suffix matters because the shift would overflow a
// 32-bit int.
constexpr std::uint64_t kMinimumFreeTaskBytes = 20ull << 30;
constexpr std::chrono::seconds kRecoveryGrace{600};

const log::Logger& guestRuntimeLog() {
  static const log::Logger logger(std::string(kAppBundleIdentifier) + "." + std::string(kToolExecutorServiceName),
                                  "guest-runtime");
  return logger;
}

// Returns false so that a refusal before the claim can be passed straight on as "keep the process
// running".
bool failBusy(xpc::ReplyHandle& reply) {
  reply.fail(std::string(kToolExecutorServiceErrorDomain), kToolExecutorServiceBusyCode,
             std::string(kToolExecutorServiceBusyDescription));
  return false;
}

std::string encodedRecord(bool validated) {
  return ToolGuestRuntimeStatus::serviceOutcome(validated).encode();
}

}  // namespace

// Test and set share one lock, so of two calls arriving together on different connections exactly
// one gets true. Nothing resets the flag.
bool ToolExecutorProcessGate::claim() {
  std::lock_guard lock(mutex_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

// Reads the kernel's current path for an open descriptor; a failure gives an empty path instead of
// throwing.
std::filesystem::path grantedPath(int descriptor) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
  return error ? std::filesystem::path() : path;
}

ToolExecutorChecks ToolExecutorChecks::system(std::shared_ptr<exec::Clock> clock, HostGuestLimits host) {
  return {[] { return hostSupportsVirtualization(); },
          [clock = std::move(clock), host = std::move(host)](ToolGuestPlaces places) {
            // `places` holds both descriptors open until the lambda returns, so their inodes
            // cannot be reused and the identity comparisons below stay meaningful.
            const auto pair = validateCloneStorage(grantedPath(places.bundle.get()),
                                                   grantedPath(places.taskDirectory.get()), true);
            // The paths must still name the very objects the app granted.
            if (identityAt(places.bundle.get(), "") != pair.base->components->rootIdentity())
              throw ToolGuestBundleError("the bundle path changed during validation");
            const auto granted = identityAt(places.taskDirectory.get(), "");
            if (!granted || granted->device != pair.cloneDirectory->identity().device ||
                granted->inode != pair.cloneDirectory->identity().inode)
              throw ToolGuestStorageError("the directory changed during validation");
            checkBaseConfiguration(*pair.base, host);
            // Runs last because it writes to the task directory, which must first be known to be
            // the granted one.
            withDisposableClone(pair, kMinimumFreeTaskBytes, clock->wallNow(), kRecoveryGrace,
                                [&](ToolGuestDisposableClone& clone) {
                                  return checkCloneConfiguration(clone, pair.base->record, host);
                                });
          }};
}

bool serveToolExecutorCall(ToolExecutorProcessGate& gate, const ToolExecutorChecks& checks, const std::string& method,
                           xpc::Message args, xpc::ReplyHandle reply) {
  if (!reply.expectsReply()) return false;
  // The method is compared first, so an unknown one is refused without using up the process's
  // single claim.
  if (method != kToolExecutorGuestRuntimeStatusSelector || !gate.claim()) return failBusy(reply);

  std::string record;
  try {
    if (checks.virtualizationSupported()) {
      // A grant that did not arrive whole is refused like one that cannot
      // be taken up.
      if (args.fds.size() != 2) {
        // The gate is already claimed here, so failBusy's false is dropped and true returned: the
        // peer reads busy, yet the process ends.
        guestRuntimeLog().error("tool guest bundle authorization rejected");
        failBusy(reply);
        return true;
      }
      checks.validate(ToolGuestPlaces{std::move(args.fds[0]), std::move(args.fds[1])});
      guestRuntimeLog().info("disposable no-network tool guest restart cleanup and clone lifecycle validated");
      record = encodedRecord(true);
    } else {
      // Neither granted place is touched.
      record = encodedRecord(false);
    }
  } catch (const DomainError& error) {
    // The failed check's own domain and code reach the peer; the handler below substitutes the
    // service's domain and code 2.
    guestRuntimeLog().error("tool guest bundle authorization rejected");
    reply.fail(error);
    return true;
  } catch (const std::exception& error) {
    guestRuntimeLog().error("tool guest bundle authorization rejected");
    reply.fail(std::string(kToolExecutorServiceErrorDomain), 2, error.what());
    return true;
  }
  xpc::Message out;
  out.blobs.emplace_back(record.begin(), record.end());
  reply.reply(std::move(out));
  return true;
}

}  // namespace tolvane
