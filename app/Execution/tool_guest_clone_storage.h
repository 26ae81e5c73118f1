#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/tool_guest_bundle_lease.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

// A refused task-storage directory; the user sees "Tool Executor task
// storage is not trusted: " followed by the detail.
class ToolGuestStorageError : public DomainError {
 public:
  static constexpr std::string_view kDomain = error_domain::kToolGuestCloneStorage;
  static constexpr std::string_view kPrefix = "Tool Executor task storage is not trusted: ";
  explicit ToolGuestStorageError(const std::string& detail);
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// ".tv-tool-clone-v1-" + 32 lower-case hex digits + ".partial" or ".ready".
bool hasValidCloneToken(std::string_view name, std::string_view suffix);
bool isManagedCloneName(std::string_view name);

// The task directory, held open with its identity pinned at opening.
class ToolGuestCloneDirectoryLease {
 public:
  static std::shared_ptr<ToolGuestCloneDirectoryLease> open(const std::filesystem::path& directory,
                                                            const VolumeProbe& probe = probeVolume);

  const std::filesystem::path& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  bool hasExtendedACL() const { return hasExtendedACL_; }

  // Runs `body` while this process and every other one that takes the same
  // lock are shut out of the directory; never waits.
  template <class Body>
  auto withExclusiveLock(Body&& body) -> decltype(body()) {
    ExclusiveLock lock(*this);
    return body();
  }
  template <class Body>
  auto withDescriptor(Body&& body) const -> decltype(body(0)) {
    return body(descriptor_.get());
  }
  // Sorted names without "." and ".."; refuses more than `maximumCount`.
  std::vector<std::string> entryNames(std::size_t maximumCount) const;
  void assertLocalWritable() const;
  // The full identity: only while nothing was written.
  void assertStillBound() const;
  // Place, owner, mode and flags: still valid after entries came and went.
  void assertStillBoundAfterMutation() const;
  void assertMinimumFreeBytes(std::uint64_t bytes) const;
  void assertTopLevelEntriesAreDirectories(const std::vector<std::string>& names) const;

 private:
  class ExclusiveLock {
   public:
    explicit ExclusiveLock(ToolGuestCloneDirectoryLease& lease);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

   private:
    ToolGuestCloneDirectoryLease& lease_;
  };

  ToolGuestCloneDirectoryLease() = default;

  std::filesystem::path path_;
  FileIdentity identity_;
  bool hasExtendedACL_ = false;
  posix::UniqueFd descriptor_;
  VolumeProbe probe_;
  std::mutex inProcessLock_;
};

struct ToolGuestValidatedPair {
  std::shared_ptr<ToolGuestValidatedBundle> base;
  std::shared_ptr<ToolGuestCloneDirectoryLease> cloneDirectory;
};

// The base bundle and the task directory beside it, each proven on its own
// and against the other. `allowRuntimeRecoveryEntries` admits managed clone
// directories left by an interrupted run; otherwise the directory is empty.
ToolGuestValidatedPair validateCloneStorage(const std::filesystem::path& base, const std::filesystem::path& directory,
                                            bool allowRuntimeRecoveryEntries, const VolumeProbe& probe = probeVolume);

// True when `candidate`'s components are a strict prefix of `path`'s.
bool isAncestor(const std::filesystem::path& candidate, const std::filesystem::path& path);

}  // namespace tolvane
