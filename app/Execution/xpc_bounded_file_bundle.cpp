/*
 * Joins several files into one bundle and splits such a bundle back into new files. A bundle is a
 * magic, a 4-byte count, one 8-byte size per member, all big-endian, and then the bodies without
 * gaps. Packing opens and measures all sources before it creates the destination; unpacking proves
 * the header against the size of the bundle before it writes an output. Both work on descriptors
 * that stay open between check and copy, and both remove what they have created if a later step
 * fails.
 */
#include "app/Execution/xpc_bounded_file_bundle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

using Kind = XPCBoundedFileBundleError::Kind;
namespace fs = std::filesystem;

[[noreturn]] void fail(Kind kind) { throw XPCBoundedFileBundleError(kind); }

// The text goes to the base error when the exception is built. A value outside the enumeration
// gets the same text as malformed.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::malformed:
      return "The file bundle is malformed.";
    case Kind::tooLarge:
      return "The file bundle is too large.";
    case Kind::unavailable:
      return "The file bundle's output could not be created.";
  }
  return "The file bundle is malformed.";
}

// The size of the regular, non-empty file behind `fd`.
std::int64_t regularFileSize(int fd) {
  // Asks the descriptor, not the path, so the answer is about the file that will be read even if
  // the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) fail(Kind::malformed);
  return st.st_size;
}

// Opens `path` for reading without following a final symbolic link and
// returns the descriptor with the size of the regular, non-empty file behind
// it. Non-blocking so that a FIFO planted at the path cannot stall the open.
std::pair<posix::UniqueFd, std::int64_t> openRegularFile(const fs::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Whatever stops the open, be it a missing file, a symbolic link or a lack of rights, is
  // reported as malformed.
  if (!fd) fail(Kind::malformed);
  const std::int64_t size = regularFileSize(fd.get());
  // The type is known now, so blocking reads are restored. Masking a single bit keeps the other
  // status flags.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) posix::throwErrno(errno, "fcntl");
  return {std::move(fd), size};
}

// Reads up to `n` bytes, retrying short reads; returns fewer only at end of file.
std::size_t readUpTo(int fd, std::uint8_t* into, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, into + done, n - done);
    if (got < 0) {
      // An interrupted call has transferred nothing, so done still holds and the same range is
      // asked for again.
      if (errno == EINTR) continue;
      posix::throwErrno(errno, "read");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void readExactly(int fd, std::uint8_t* into, std::size_t n) {
  // A file that ends early counts as malformed, and so does a request for no bytes.
  if (n < 1 || readUpTo(fd, into, n) != n) fail(Kind::malformed);
}

// Each byte pushes the earlier ones up by eight bits: 00 00 01 02 gives 258. Eight bytes are the
// most that fit.
std::uint64_t decodeBigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// Writes the lowest `bytes` bytes of the value, highest first, and drops anything above them
// without notice, so the caller has to make sure the value fits.
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Removes the file at `path` unless disarmed; errors of the removal are moot.
struct RemoveOnFailure {
  fs::path path;
  bool armed = true;
  ~RemoveOnFailure() {
    if (armed) ::unlink(path.c_str());
  }
};

// Some write errors are reported only at close. Closing explicitly brings them to the caller
// before the file is treated as complete.
void closeOrThrow(posix::UniqueFd& fd) {
  if (const int error = fd.close()) posix::throwErrno(error, "close");
}

}  // namespace

// The number of the kind becomes the error code, so reordering the enumerators changes the codes.
XPCBoundedFileBundleError::XPCBoundedFileBundleError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), kindName(kind)), kind_(kind) {}

void XPCBoundedFileBundle::pack(const std::vector<fs::path>& files, const fs::path& destination,
                                std::int64_t maximumFiles, std::int64_t maximumTotalBytes, const AfterCheck& afterCheck) {
  // The count must also fit its 4-byte header field, whatever limit the caller sets.
  if (files.empty() || maximumFiles < 1 || static_cast<std::int64_t>(files.size()) > maximumFiles ||
      files.size() > std::numeric_limits<std::uint32_t>::max() ||
      maximumTotalBytes < 1) {
    fail(Kind::malformed);
  }
  // One descriptor per member, held from the check to the copy.
  std::vector<posix::UniqueFd> sources;
  std::vector<std::uint8_t> header(magic, magic + 8);
  appendBigEndian(header, files.size(), 4);
  std::int64_t accepted = 0;
  for (const fs::path& file : files) {
    auto [fd, size] = openRegularFile(file);
    // Subtracting keeps the comparison free of overflow, and accepted never passes the limit. With
    // a limit of 100 and 70 accepted, a file of 40 bytes is compared with 30 and refused.
    if (size > maximumTotalBytes - accepted) fail(Kind::tooLarge);
    accepted += size;
    appendBigEndian(header, static_cast<std::uint64_t>(size), 8);
    sources.push_back(std::move(fd));
  }
  // All sources are open and measured and the destination is still untouched, so an exception from
  // the callback leaves nothing behind.
  if (afterCheck) afterCheck();

  // An existing destination is emptied and reused, while a symbolic link in its place is refused.
  posix::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail(Kind::unavailable);
  // Set up only after the open succeeded, so a failed open does not delete a file that was already
  // there.
  RemoveOnFailure cleanup{destination};
  // The mode given to open applies only to a newly created file; this sets it for a reused one
  // too.
  if (::fchmod(out.get(), 0600) != 0) posix::throwErrno(errno, "fchmod");
  posix::writeAll(out.get(), header);
  // A source that changed length since its check is copied to its end: the
  // bundle then disagrees with its header and the reader refuses it.
  std::vector<std::uint8_t> piece(copyPieceBytes);
  for (posix::UniqueFd& source : sources) {
    while (true) {
      const std::size_t got = readUpTo(source.get(), piece.data(), piece.size());
      if (got == 0) break;
      posix::writeAll(out.get(), std::span(piece.data(), got));
      // readUpTo falls short only at the end of the file, which saves one more read. A source that
      // fills its last piece exactly ends at the zero check above.
      if (got < piece.size()) break;
    }
    source.reset();
  }
  closeOrThrow(out);
  // Disarmed only after a successful close, so a close error still removes the bundle.
  cleanup.armed = false;
}

std::vector<fs::path> XPCBoundedFileBundle::unpack(const fs::path& bundle, const fs::path& directory,
                                                   const std::string& fileExtension, std::int64_t maximumFiles,
                                                   std::int64_t maximumTotalBytes, const std::string& purpose,
                                                   const AfterCheck& afterCheck) {
  if (maximumFiles < 1 || maximumTotalBytes < 1) fail(Kind::malformed);
  // Passes on just the descriptor; the other overload measures the file again.
  return unpack(openRegularFile(bundle).first, directory, fileExtension, maximumFiles, maximumTotalBytes, purpose,
                afterCheck);
}

namespace {

// The header check of unpack, reading the header through `read(into, n)`:
// the member sizes, or XPCBoundedFileBundleError.
template <class Read>
std::vector<std::int64_t> checkedMemberSizes(std::int64_t bundleSize, std::int64_t maximumFiles,
                                             std::int64_t maximumTotalBytes, Read&& read) {
  using Kind = XPCBoundedFileBundleError::Kind;
  constexpr std::int64_t headerBytes = XPCBoundedFileBundle::headerBytes;
  if (maximumFiles < 1 || maximumTotalBytes < 1) fail(Kind::malformed);
  // The first comparison rules out overflow in 8 * maximumFiles before the second one computes it,
  // so the sum of both limits and the header also fits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Limits whose outer bound would overflow are a caller fault, not a size.
  if (maximumFiles > (kMax - headerBytes) / 8 || maximumTotalBytes > kMax - headerBytes - 8 * maximumFiles) {
    fail(Kind::malformed);
  }
  // A first bound from the limits alone, before anything is read: 2 files and 100 bytes allow at
  // most headerBytes + 116 bytes.
  if (bundleSize < headerBytes || bundleSize > headerBytes + maximumTotalBytes + 8 * maximumFiles) {
    fail(Kind::tooLarge);
  }

  std::array<std::uint8_t, 8> field{};
  read(field.data(), 8);
  if (std::memcmp(field.data(), XPCBoundedFileBundle::magic, 8) != 0) fail(Kind::malformed);
  read(field.data(), 4);
  const std::uint64_t count = decodeBigEndian(std::span(field.data(), 4));
  // Bounds the count before the reserve below, so the header cannot ask for more entries than the
  // caller permits.
  if (count == 0 || count > static_cast<std::uint64_t>(maximumFiles)) fail(Kind::malformed);
  std::vector<std::int64_t> sizes;
  sizes.reserve(count);
  std::int64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    read(field.data(), 8);
    const std::uint64_t size = decodeBigEndian(field);
    // Compared as unsigned, because a size above the signed maximum would turn negative if
    // converted first. The room left is never negative, as total stays within the limit.
    if (size == 0 || size > static_cast<std::uint64_t>(maximumTotalBytes - total)) fail(Kind::tooLarge);
    sizes.push_back(static_cast<std::int64_t>(size));
    total += static_cast<std::int64_t>(size);
  }
  // The sizes must account for each byte of the bundle. Members of 5 and 7 bytes require exactly
  // headerBytes + 28; a shorter or longer bundle is malformed.
  if (headerBytes + 8 * static_cast<std::int64_t>(count) + total != bundleSize) fail(Kind::malformed);
  return sizes;
}

}  // namespace

std::vector<std::int64_t> XPCBoundedFileBundle::memberSizes(std::span<const std::uint8_t> bundle,
                                                            std::int64_t maximumFiles,
                                                            std::int64_t maximumTotalBytes) {
  std::size_t offset = 0;
  return checkedMemberSizes(static_cast<std::int64_t>(bundle.size()), maximumFiles, maximumTotalBytes,
                            [&](std::uint8_t* into, std::size_t n) {
                              // offset never passes the end, so the subtraction cannot wrap
                              // around.
                              if (bundle.size() - offset < n) fail(Kind::malformed);
                              std::memcpy(into, bundle.data() + offset, n);
                              offset += n;
                            });
}

std::vector<fs::path> XPCBoundedFileBundle::unpack(posix::UniqueFd in, const fs::path& directory,
                                                   const std::string& fileExtension, std::int64_t maximumFiles,
                                                   std::int64_t maximumTotalBytes, const std::string& purpose,
                                                   const AfterCheck& afterCheck) {
  if (maximumFiles < 1 || maximumTotalBytes < 1 || !in) fail(Kind::malformed);
  // The size comes from the descriptor but reading starts at its current position, so it has to
  // stand at the start of the file. Afterwards it stands at the first body.
  const std::vector<std::int64_t> sizes =
      checkedMemberSizes(regularFileSize(in.get()), maximumFiles, maximumTotalBytes,
                         [&](std::uint8_t* into, std::size_t n) { readExactly(in.get(), into, n); });
  const std::size_t count = sizes.size();
  std::int64_t total = 0;
  for (std::int64_t size : sizes) total += size;
  if (afterCheck) afterCheck();

  std::vector<fs::path> outputs;
  // Refers to the vector instead of copying it, so files added later are covered. Being declared
  // after outputs, it is destroyed first, while the vector still exists.
  struct RemoveAllOnFailure {
    std::vector<fs::path>& paths;
    bool armed = true;
    ~RemoveAllOnFailure() {
      if (armed) for (const fs::path& path : paths) ::unlink(path.c_str());
    }
  } cleanup{outputs};
  outputs.reserve(count);
  // No larger than the bodies together, which still holds any single read below.
  std::vector<std::uint8_t> piece(std::min<std::int64_t>(copyPieceBytes, total));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Purpose and extension are inserted unchanged and the dot is added here. The index shows the
    // member's place in the bundle.
    const fs::path path = directory / ("tv-xpc-" + purpose + "-" + Uuid::random().uppercase() + "-" +
                                       std::to_string(i) + "." + fileExtension);
    // O_EXCL refuses a name that already exists. Since the path is recorded only after this
    // succeeds, the cleanup removes only files created by this call.
    posix::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail(Kind::unavailable);
    outputs.push_back(path);  // from here on, removed if anything fails
    for (std::int64_t remaining = sizes[i]; remaining > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, copyPieceBytes));
      // Reads exactly this member's share, which leaves the descriptor at the next body. If the
      // bundle shrank after the check, this fails as malformed.
      readExactly(in.get(), piece.data(), want);
      posix::writeAll(out.get(), std::span(piece.data(), want));
      remaining -= static_cast<std::int64_t>(want);
    }
    // Closing inside the loop keeps at most one output open at a time.
    closeOrThrow(out);
  }
  cleanup.armed = false;
  return outputs;
}

}  // namespace tolvane
