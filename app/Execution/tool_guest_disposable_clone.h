#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/tool_guest_bundle_lease.h"
#include "app/Execution/tool_guest_clone_recovery.h"
#include "app/Execution/tool_guest_clone_storage.h"
#include "app/Execution/tool_guest_lifecycle_steps.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

// A refused disposable clone; the user sees "Disposable Tool Executor clone
// is not trusted: " followed by the reason.
class ToolGuestCloneError : public DomainError {
 public:
  static constexpr std::string_view kDomain = error_domain::kToolGuestCloneLifecycle;
  static constexpr std::string_view kPrefix = "Disposable Tool Executor clone is not trusted: ";
  explicit ToolGuestCloneError(const std::string& reason);
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// One copy-on-write clone of the base bundle in its own private directory of
// the task directory, under a ".partial" managed name, held open from
// creation to removal.
class ToolGuestDisposableClone {
 public:
  // Makes the clone; on any failure removes what it made, or leaves the
  // managed directory for the restart cleanup when it cannot prove it is its
  // own.
  static std::unique_ptr<ToolGuestDisposableClone> create(const ToolGuestBundleLease& base,
                                                          std::shared_ptr<ToolGuestCloneDirectoryLease> parent);
  ~ToolGuestDisposableClone();
  ToolGuestDisposableClone(const ToolGuestDisposableClone&) = delete;
  ToolGuestDisposableClone& operator=(const ToolGuestDisposableClone&) = delete;

  void assertStillBound() const;
  std::vector<std::uint8_t> readData(std::string_view name, std::size_t maximumBytes) const;
  std::string descriptorPath(std::string_view name) const;
  // Removes the clone; does nothing once it has succeeded.
  void destroy();

  const std::string& leafName() const { return leafName_; }

 private:
  ToolGuestDisposableClone() = default;

  std::shared_ptr<ToolGuestCloneDirectoryLease> parent_;
  std::string leafName_;
  FileIdentity rootIdentity_;
  posix::UniqueFd root_;
  std::map<std::string, posix::UniqueFd, std::less<>> descriptors_;
  std::map<std::string, FileIdentity, std::less<>> identities_;
  bool destroyed_ = false;
};

// The whole life of one clone under the task directory's exclusive lock:
// reap stale clones, require the free space, re-check the base, create the
// clone, run `body` on it, destroy it and re-check base and directory. The
// clone is destroyed also when the body fails; a failed destruction is the
// failure reported.
template <class Body>
auto withDisposableClone(const ToolGuestValidatedPair& pair, std::uint64_t minimumFreeBytes,
                         ToolGuestRecoveryTime recoveryNow, ToolGuestRecoverySpan recoveryGrace, Body&& body) -> decltype(body(std::declval<ToolGuestDisposableClone&>())) {
  auto& tasks = *pair.cloneDirectory;
  const auto& base = *pair.base->components;
  return tasks.withExclusiveLock([&] {
    reachedToolGuestLifecycleStep("locked");
    reapStaleManagedClones(base, tasks, recoveryNow, recoveryGrace);
    reachedToolGuestLifecycleStep("reaped");
    tasks.assertMinimumFreeBytes(minimumFreeBytes);
    base.assertStillBound();
    auto clone = ToolGuestDisposableClone::create(base, pair.cloneDirectory);
    reachedToolGuestLifecycleStep("clone-made");
    try {
      auto result = body(*clone);
      reachedToolGuestLifecycleStep("configuration-checked");
      clone->destroy();
      reachedToolGuestLifecycleStep("clone-removed");
      base.assertStillBound();
      tasks.assertStillBoundAfterMutation();
      return result;
    } catch (...) {
      clone->destroy();
      throw;
    }
  });
}

}  // namespace tolvane
