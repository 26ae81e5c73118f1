/*
 * Implements closing and replacing an owned descriptor, plus writing that reports failure by
 * exception.
 */
#include "platform/posix/unique_fd.h"

#include <errno.h>
#include <unistd.h>

namespace tolvane::posix {

// Closes the old descriptor before storing the new one, so `fd` must not be the one already held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  // Cleared even when close fails, so the destructor does not close the number again after it may
  // have been reused.
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
}

void throwErrno(int code, const char* what) { throw std::system_error(code, std::generic_category(), what); }

}  // namespace tolvane::posix
