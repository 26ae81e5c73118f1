/*
 * Opens or creates the lock file and takes an exclusive flock on it, either waiting or giving up
 * at once. The lock belongs to the open descriptor that the object keeps, so both last equally
 * long.
 */
#include "platform/files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace tolvane::files {

FileLock::FileLock(const std::filesystem::path& lockFile)
    : fd_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open lock file " + lockFile.string());
  // A signal can interrupt the wait with EINTR, which is no failure, so the call is repeated.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + lockFile.string());
  }
}

std::unique_ptr<FileLock> FileLock::tryLock(const std::filesystem::path& lockFile) {
  posix::UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open lock file " + lockFile.string());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Held elsewhere is an expected answer and gives null; other errors throw.
    if (errno == EWOULDBLOCK) return nullptr;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + lockFile.string());
  }
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<FileLock>(new FileLock(std::move(fd)));
}

FileLock::~FileLock() {
  // An explicit unlock frees the lock even if a forked child still holds a copy of the descriptor.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace tolvane::files
