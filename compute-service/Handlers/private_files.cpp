/*
 * Turns a file descriptor of unknown content into either a private copy on disk or a string in
 * memory, within a byte cap. Both ways take the size by fstat first, read to the end with pread,
 * and then compare the bytes read with that first size, so a file that changes in between is
 * refused. The copy reports refusals as PrivateInputCopyError and the memory read as a vision OCR
 * contract error, while failed reads and writes surface as std::system_error. Since pread is given
 * its offset, the caller's file position is neither used nor moved.
 */
#include "compute-service/Handlers/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "app/Execution/vision_ocr_contract.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

std::string_view privateCopyErrorText(PrivateInputCopyError::Kind kind) {
  switch (kind) {
    case PrivateInputCopyError::Kind::inputTooLarge:
      return "input_rejected: media input exceeds the isolated worker limit";
    case PrivateInputCopyError::Kind::malformedInput:
      return "input_rejected: media input changed while being copied";
    case PrivateInputCopyError::Kind::unavailableScratch:
      return "isolated worker could not allocate private scratch";
  }
  return "";
}

// Size of a regular file of 1..maximumBytes bytes, or nothing.
std::optional<std::uint64_t> boundedRegularSize(int fd, std::uint64_t maximumBytes) {
  struct stat st {};
  // A failed fstat, a directory, an empty file and one over the cap all end the same way. The test
  // for less than 1 comes before the cast, so a negative size cannot turn into a huge unsigned
  // one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > maximumBytes)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Call it directly after the failed system call, before anything else can overwrite errno.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// pread from `offset`, retrying interruptions; returns the count read.
std::size_t readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  // The count may be less than asked for, and 0 means the end of the file, so callers loop and
  // advance the offset themselves.
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throwErrno("read");
  }
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write");
    }
    // A write may take only part of the data: if 1,000,000 of 1,048,576 bytes go out, the next
    // round sends the other 48,576.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

PrivateInputCopyError::PrivateInputCopyError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), std::string(privateCopyErrorText(kind))), kind_(kind) {}

std::filesystem::path PrivateFiles::copyBounded(int fd, std::uint64_t maximumBytes, std::string_view fileExtension,
                                                std::string_view purpose) {
  using Kind = PrivateInputCopyError::Kind;
  // Checked before the destination is created, so a refusal here leaves nothing to clean up.
  const auto size = boundedRegularSize(fd, maximumBytes);
  if (!size) throw PrivateInputCopyError(Kind::inputTooLarge);
  const std::filesystem::path destination =
      ComputeServicePrivateScratch::directory() / ("tv-xpc-" + std::string(purpose) + "-input-" +
                                                   Uuid::random().uppercase() + "." + std::string(fileExtension));
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a link, instead
  // of writing into another file.
  posix::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw PrivateInputCopyError(Kind::unavailableScratch);
  try {
    // Allocated inside the try, so that running out of memory also removes the new file.
    std::vector<char> buffer(kCopyChunkBytes);
    std::uint64_t total = 0;
    for (;;) {
      const std::size_t n = readAt(fd, buffer.data(), buffer.size(), total);
      if (n == 0) break;
      total += n;
      // Tested before the write, so the copy never exceeds the cap. A file of 4 bytes that grows
      // to 5 is inputTooLarge under a cap of 4, but malformedInput under a cap of 8, by the length
      // check after the loop.
      if (total > maximumBytes) throw PrivateInputCopyError(Kind::inputTooLarge);
      writeAll(out.get(), buffer.data(), n);
    }
    if (total != *size) throw PrivateInputCopyError(Kind::malformedInput);
    // Closed by hand because close can still report a write error, which a destructor would hide.
    if (out.close() != 0) throwErrno("close");
  } catch (...) {
    out.reset();
    std::error_code ignored;
    // The error_code overload does not throw for a failed removal, so the first error is the one
    // rethrown.
    std::filesystem::remove(destination, ignored);
    throw;
  }
  return destination;
}

std::string PrivateFiles::readBoundedRegularFile(int fd, std::uint64_t maximumBytes) {
  const auto size = boundedRegularSize(fd, maximumBytes);
  if (!size) contracts::raise(XPCVisionOCRContractError::inputTooLarge);
  // One byte of room shows a file that grew after the check.
  std::string bytes(static_cast<std::size_t>(*size) + 1, '\0');
  std::size_t total = 0;
  // For a stated size of 8 the buffer holds 9: a grown file fills it and gives 9, a shortened one
  // stops below 8, and both differ from 8.
  while (total < bytes.size()) {
    const std::size_t n = readAt(fd, bytes.data() + total, bytes.size() - total, total);
    if (n == 0) break;
    total += n;
  }
  if (total != *size) contracts::raise(XPCVisionOCRContractError::malformedRequest);
  // Drops the spare byte, so the string holds the file's bytes alone.
  bytes.resize(total);
  return bytes;
}

std::string PrivateFiles::readPrivateFile(const std::filesystem::path& file, std::uint64_t maximumBytes,
                                          std::string_view what) {
  const posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw std::system_error(errno, std::generic_category(), std::string(what));
  return readBoundedRegularFile(fd.get(), maximumBytes);
}

}  // namespace tolvane
