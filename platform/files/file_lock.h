#pragma once

#include <filesystem>

#include "platform/posix/unique_fd.h"

namespace tolvane::files {

// An exclusive advisory lock (flock) on a lock file, held for the object's
// lifetime; it serialises processes (and separate opens within one process).
// The lock file is created 0600 when missing and is never removed.
class FileLock {
 public:
  // Blocks until the lock is held. Throws std::system_error.
  explicit FileLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  posix::UniqueFd fd_;
};

}  // namespace tolvane::files
