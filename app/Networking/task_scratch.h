#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

// Per-task private scratch directories for customer data. Every file is created,
// read, replaced and removed through a directory descriptor opened without
// following links, and remembers the device and inode it was created as, so a
// file swapped behind the app's back is detected instead of trusted.
//
// Low-level failures are std::system_error in the generic (POSIX) category;
// refused storage is SensitiveStoragePolicy::ValidationError.
class TaskScratch {
 public:
  enum class DiscardResult { deleted, absent, failed };

  struct ReapResult {
    std::int64_t removed = 0;
    std::int64_t bytesFreed = 0;
    std::int64_t failures = 0;
    bool operator==(const ReapResult&) const = default;
  };

  class DirectoryLease;
  class OpenedFile;

  // $XDG_CACHE_HOME (or ~/.cache) / <app bundle identifier> / "tasks"; not created.
  static std::filesystem::path rootDir();
  // Opens (creating) the task's directory under `root`, marks it as a cache,
  // and returns its path.
  static std::filesystem::path dir(const std::string& taskId, const std::filesystem::path& root);
  static std::shared_ptr<DirectoryLease> openDirectory(const std::string& taskId);
  // Creates the scratch root (0700) and returns it as validated by the storage policy.
  static std::filesystem::path assertDefaultStorageEligible();
  static DiscardResult discard(const std::string& taskId, const std::filesystem::path& root);
  // Ages are measured against `clock`'s wall time.
  static ReapResult reapOrphans(const std::set<std::string>& activeTaskIds, const std::filesystem::path& root,
                                const exec::Clock& clock);

  static std::string safeLeafName(std::string_view text);
  static bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& root);
};

// One opened task directory. Files created through it keep it alive.
class TaskScratch::DirectoryLease : public std::enable_shared_from_this<DirectoryLease> {
 public:
  static std::shared_ptr<DirectoryLease> open(const std::string& taskId, const std::filesystem::path& root);

  const std::filesystem::path& url() const { return url_; }
  int descriptor() const { return descriptor_.get(); }

  std::shared_ptr<OpenedFile> createFile(const std::string& name);
  std::shared_ptr<OpenedFile> createUniqueFile(const std::string& prefix);
  // `beforeRename` runs once the temporary is written and synced, just before
  // it is checked and renamed into place: the window in which another process
  // could point its name elsewhere, which tests widen on purpose.
  using BeforeRename = std::function<void(const std::filesystem::path& temporary)>;
  void replaceFile(const std::string& name, std::span<const std::uint8_t> bytes,
                   const BeforeRename& beforeRename = {});
  std::optional<std::vector<std::uint8_t>> readFile(const std::string& name, std::int64_t maximumBytes);
  void removeFile(const std::string& name);
  // Renames `from` to `to` inside this directory; an existing `to` is never
  // replaced (EEXIST). A missing `from` gives ENOENT.
  void renameFile(const std::string& from, const std::string& to);
  void removeAbandonedReplacements();
  // Marks the directory as cache-like content that backups skip (a
  // CACHEDIR.TAG); an existing mark is kept. Throws std::system_error.
  void markExcludedFromBackup();

 private:
  DirectoryLease(std::filesystem::path url, posix::UniqueFd descriptor)
      : url_(std::move(url)), descriptor_(std::move(descriptor)) {}

  std::filesystem::path url_;
  posix::UniqueFd descriptor_;
};

// A file created through a lease, bound to the device and inode it was created as.
class TaskScratch::OpenedFile {
 public:
  OpenedFile(std::filesystem::path url, posix::UniqueFd handle, std::shared_ptr<DirectoryLease> directory,
             std::string leafName, dev_t device, ino_t inode);

  const std::filesystem::path& url() const { return url_; }
  // The read-write descriptor callers write the contents through.
  int handle() const { return handle_.get(); }
  const std::shared_ptr<DirectoryLease>& directory() const { return directory_; }
  const std::string& leafName() const { return leafName_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  bool closed() const { return closed_; }

  void assertStillBound() const;
  void close();
  void removeIfStillBound() noexcept;

 private:
  std::filesystem::path url_;
  posix::UniqueFd handle_;
  std::shared_ptr<DirectoryLease> directory_;
  std::string leafName_;
  dev_t device_;
  ino_t inode_;
  bool closed_ = false;
};

}  // namespace tolvane
