/*
 * Asks the tool-executor service which workloads are ready, lending it the two storage grants as
 * descriptors. readyWorkloadIDs takes both leases, connects, and races the call against a
 * deadline. ToolStatusReply shares the leases, stops them and lets the ids through only if the
 * selection's generation is still the one read at the start. installed supplies the context for
 * the real service.
 */
#include "app/Execution/tool_executor_capability_broker.h"

#include <filesystem>
#include <mutex>

#include "app/Execution/tool_executor_service_protocol.h"
#include "app/Execution/tool_guest_runtime_status.h"
#include "app/bundle_identity.h"
#include "platform/exec/race.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"

namespace tolvane {
namespace {

// Finishes one status request exactly once: the grants are stopped before
// the ids are handed over, and ids for places that changed while the
// request ran are dropped. Later calls change nothing.
class ToolStatusReply {
 public:
  // Keeps a reference to the selection, which must outlive this object.
  ToolStatusReply(const ToolGuestStorageSelection& selection, std::shared_ptr<ToolGuestAccessLease> storage,
                  std::shared_ptr<ToolGuestAccessLease> clone, std::string generation)
      : selection_(selection),
        storageLease_(std::move(storage)),
        cloneLease_(std::move(clone)),
        storageGeneration_(std::move(generation)) {}

  std::optional<std::vector<std::string>> finish(std::vector<std::string> ids) {
    bool first = false;
    std::shared_ptr<ToolGuestAccessLease> storage, clone;
    {
      // The lock covers only the flag and the handover of the leases; they are stopped after it is
      // released. A second call finds null pointers and so stops nothing twice.
      std::lock_guard guard(lock_);
      first = !finished_;
      finished_ = true;
      storage = std::move(storageLease_);
      clone = std::move(cloneLease_);
    }
    if (storage) storage->stop();
    if (clone) clone->stop();
    // Compared after the grants are stopped, so a change up to that moment still empties the list.
    if (selection_.generation() != storageGeneration_) ids.clear();
    if (!first) return std::nullopt;
    return ids;
  }

 private:
  const ToolGuestStorageSelection& selection_;
  std::mutex lock_;
  bool finished_ = false;
  std::shared_ptr<ToolGuestAccessLease> storageLease_;
  std::shared_ptr<ToolGuestAccessLease> cloneLease_;
  const std::string storageGeneration_;
};

std::vector<std::string> idsFromReply(const xpc::Message& reply) {
  // A reply must hold exactly one blob; with none or several, nothing counts as ready.
  if (reply.blobs.size() != 1) return {};
  const auto& data = reply.blobs.front();
  try {
    return ToolGuestRuntimeStatus::decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
        .validatedReadyWorkloadIDs();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

asio::awaitable<std::vector<std::string>> ToolExecutorCapabilityBroker::readyWorkloadIDs(Context context) {
  auto& selection = *context.selection;
  // Read before either lease is made, so that a change while they are being made shows in the
  // comparison below.
  const std::string generation = selection.generation();
  std::shared_ptr<ToolGuestAccessLease> storage, clone;
  try {
    storage = ToolGuestStorageAuthorization::makeTransferLease(selection, context.probe);
  } catch (const std::exception&) {
    co_return std::vector<std::string>{};
  }
  try {
    clone = ToolGuestCloneStorageAuthorization::makeTransferLease(selection, *storage, context.probe);
  } catch (const std::exception&) {
    // The first lease is already held when the second fails, so it has to be stopped here.
    storage->stop();
    co_return std::vector<std::string>{};
  }
  if (selection.generation() != generation) {
    clone->stop();
    storage->stop();
    co_return std::vector<std::string>{};
  }

  // Holds its own references to both leases, so dropping the local ones below does not end the
  // grants.
  ToolStatusReply reply(selection, storage, clone, generation);
  std::vector<std::string> ids;
  std::shared_ptr<xpc::Connection> connection;
  try {
    posix::UniqueFd socket = context.connect();
    const auto executor = co_await asio::this_coro::executor;
    asio::awaitable<std::shared_ptr<xpc::Connection>> opening = xpc::Connection::openClientAsync(
        std::move(socket), toolExecutorServiceMethodTableHash(), context.service, xpc::Timers{executor, context.clock});
    connection = co_await std::move(opening);
    xpc::Message args;
    // The order matters to the receiver: the bundle's descriptor first, then the task directory's.
    args.fds.push_back(storage->transferredBookmark());
    args.fds.push_back(clone->transferredBookmark());
    storage.reset();
    clone.reset();
    // A fixed point in time, taken once the connection is open, so the time spent opening it does
    // not count against the reply.
    const auto until = context.clock->monotonicNow() + kReplyDeadline;
    // The race may outlive this frame on its losing side: the factories own
    // what they use.
    auto answer = [connection, args = std::move(args)](exec::CancelToken& token) mutable {
      return connection->callAsync(std::string(kToolExecutorGuestRuntimeStatusSelector), std::move(args), token);
    };
    auto deadline = [clock = context.clock, until](exec::CancelToken& token) {
      return clock->sleepUntil(until, token);
    };
    auto outcome = co_await exec::race(exec::CancelToken(), std::move(answer), std::move(deadline));
    // Index 0 is the answer; if the deadline wins, the ids stay empty.
    if (outcome.index() == 0) ids = idsFromReply(std::get<0>(outcome));
  } catch (const std::exception&) {
    ids.clear();
  }
  // Reached after success, timeout and a caught exception alike, so the grants are stopped before
  // the connection is closed and the ids are returned.
  auto delivered = reply.finish(std::move(ids));
  if (connection) connection->invalidate();
  co_return delivered.value_or(std::vector<std::string>{});
}

ToolExecutorCapabilityBroker::Context ToolExecutorCapabilityBroker::installed(ToolGuestStorageSelection& selection,
                                                                            std::shared_ptr<exec::Clock> clock) {
  namespace fs = std::filesystem;
  // The directory comes from the running program's own path, not the working directory.
  // read_symlink throws if the link cannot be read.
  const fs::path executable = fs::read_symlink("/proc/self/exe").parent_path() / "TolvaneToolExecutorService";
  const std::string serviceName = std::string(kAppBundleIdentifier) + "." + std::string(kToolExecutorServiceName);
  // One activator for the life of the process: each request finds the
  // previous instance gone and starts a fresh one.
  static std::mutex activatorLock;
  static std::unique_ptr<xpc::ServiceActivator> activator;
  Context context;
  context.selection = &selection;
  // Captures the path and name by value because the callback outlives this call. The lock makes
  // concurrent requests share one activator, built on the first connect from that callback's
  // values.
  context.connect = [executable, serviceName] {
    std::lock_guard guard(activatorLock);
    if (!activator)
      activator = std::make_unique<xpc::ServiceActivator>(xpc::serviceSocketPath(serviceName), executable);
    return activator->connect();
  };
  context.service = xpc::PeerRequirement::sameUser(executable);
  context.clock = std::move(clock);
  return context;
}

}  // namespace tolvane
