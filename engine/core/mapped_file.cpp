/*
 * Opens a file read-only, maps all of it and closes the descriptor at once, since a mapping stays
 * valid without it; the destructor unmaps.
 */
#include "engine/core/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/error.h"

namespace nerrin {

MappedFile::MappedFile(const std::string& file_path) : path(file_path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("nerrin: cannot open " + path + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    fail("cannot stat " + path);
  }
  length = static_cast<std::uint64_t>(status.st_size);
  // mmap refuses a zero length, so an empty file keeps its null data.
  if (length != 0) {
    void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      // Saved before close, which may change errno.
      int error = errno;
      ::close(fd);
      fail("cannot mmap " + path + ": " + std::strerror(error));
    }
    data = static_cast<const std::uint8_t*>(mapping);
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), length);
}

}  // namespace nerrin
