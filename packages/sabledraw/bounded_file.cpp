/*
 * Reads a whole regular file into a string, with its size checked against the limit before the
 * buffer is allocated. An empty file gives an empty string.
 */
#include "packages/sabledraw/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvane::sabledraw {

std::string readBoundedFile(const std::filesystem::path& file, std::uintmax_t maximumBytes) {
  const auto unreadable = [](const std::string& why) {
    return BoundedFileError(BoundedFileError::Kind::unreadable, why);
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw unreadable(std::strerror(errno));
  // Closes fd on every way out, throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // The open descriptor is examined, not the path, so type and size belong to the very file that
  // is read.
  if (::fstat(fd, &info) != 0) throw unreadable(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw unreadable("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > maximumBytes)
    throw BoundedFileError(BoundedFileError::Kind::tooLarge, "larger than " + std::to_string(maximumBytes) + " bytes");
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked, hence the loop; 0 means the file ended before its
  // measured size.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw unreadable(n < 0 ? std::strerror(errno) : "the file shrank while read");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace tolvane::sabledraw
