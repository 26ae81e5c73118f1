#pragma once

#include <filesystem>
#include <memory>

#include "platform/posix/unique_fd.h"

namespace tolvane::files {

// An exclusive advisory lock (flock) on a lock file, held for the object's
// lifetime; it serialises processes (and separate opens within one process).
// The lock file is created 0600 when missing and is never removed.
class FileLock {
 public:
  // Blocks until the lock is held. Throws std::system_error.
  explicit FileLock(const std::filesystem::path& lockFile);
  // Takes the lock only when nobody holds it: null when another holder has
  // it. Throws std::system_error when the file cannot be opened.
  static std::unique_ptr<FileLock> tryLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 // The lock file's descriptor (for a holder that records itself in it).
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

}  // namespace tolvane::files
