/*
 * Reads and writes length-prefixed bundle files, and copies their payloads into private files.
 * Opening a bundle checks its size and magic and leaves the descriptor at the first unread byte;
 * from there the extract and read methods move forward only, with payloadBytes_ counting what is
 * left, so payloads must be taken in file order. New files go through NewFile, which deletes them
 * unless the work is finished. Malformed input raises BundleError, while failed writes start as
 * std::system_error, which the bundle writer and the bounded copy turn into BundleError and
 * extraction lets through.
 */
#include "app/Execution/sealed_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/posix/uuid.h"

namespace tolvane::sealed {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMagicBytes = 8;
// The 8 magic bytes and the 4-byte length that follows them.
constexpr std::size_t kPrefixBytes = 12;

[[noreturn]] void fault(const char* what) { throw BundleError(what); }

// Reads exactly `n` bytes; an early end of file is a fault.
void readExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative result a read error; both are reported as the
    // same fault.
    if (got <= 0) fault("bundle ends early");
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

void writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw std::system_error(errno, std::generic_category(), "write");
    // write() may take fewer bytes than it was given, so the loop goes on from where it stopped.
    data += put;
    n -= static_cast<std::size_t>(put);
  }
}

std::uint32_t bigEndian32(const char* p) {
  // Plain char may be signed, and a byte such as 0xFF would then widen to a negative value and
  // spoil the other bits. The bytes 00 00 01 02 give 258.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}

std::string prefixBytes(std::string_view magic, std::size_t length) {
  std::string out(magic);
  // Highest byte first, the order bigEndian32 reads back: a length of 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out;
}

// A fresh 0600 file, removed again unless `keep` is set.
struct NewFile {
  // O_EXCL refuses a name that already exists, so a file made here is new and its removal cannot
  // hit someone else's.
  explicit NewFile(const fs::path& where)
      : fd(::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    // Throwing from the constructor skips the destructor, so a file that was already at `where` is
    // not unlinked.
    if (!fd) throw std::system_error(errno, std::generic_category(), "create private file");
    path = where;
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (!keep) ::unlink(path.c_str());
  }

  posix::UniqueFd fd;
  fs::path path;
  bool keep = false;
};

// Copies `bytes` from `from` to `to` in pieces of at most 1 MiB.
void copyPieces(int from, int to, std::uint64_t bytes) {
  // The buffer is no larger than the copy needs: 2.5 MiB goes in pieces of 1, 1 and 0.5 MiB, and
  // zero bytes allocate no piece and skip the loop.
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kCopyPieceBytes)), '\0');
  while (bytes > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, piece.size()));
    readExactly(from, piece.data(), n);
    writeAll(to, piece.data(), n);
    bytes -= n;
  }
}

}  // namespace

InputBundle InputBundle::openChecked(const fs::path& plaintext, std::string_view magic, std::uint64_t minExclusive,
                                     std::uint64_t maxBytes, std::uint64_t& size) {
  struct stat st {};
  // lstat reports a final symbolic link as a link, so it fails the regular file test.
  if (::lstat(plaintext.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fault("not a regular file");
  size = static_cast<std::uint64_t>(st.st_size);
  if (size <= minExclusive || size > maxBytes) fault("bundle size out of range");

  InputBundle bundle;
  bundle.fd_ = posix::UniqueFd(::open(plaintext.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!bundle.fd_) fault("cannot open bundle");
  // The size read before opening must still be the size of what was opened.
  struct stat opened {};
  if (::fstat(bundle.fd_.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_size != st.st_size)
    fault("bundle changed while opening");
  char head[kMagicBytes];
  readExactly(bundle.fd_.get(), head, kMagicBytes);
  if (std::string_view(head, kMagicBytes) != magic) fault("wrong magic");
  // Callers pass a minExclusive of at least 8, so this cannot wrap below zero.
  bundle.payloadBytes_ = size - kMagicBytes;
  return bundle;
}

InputBundle InputBundle::open(const fs::path& plaintext, const BundleLayout& layout) {
  std::uint64_t size = 0;
  InputBundle bundle = openChecked(plaintext, layout.magic, kPrefixBytes,
                                   kPrefixBytes + layout.headerMaxBytes + layout.payloadMaxBytes, size);
  char length[kPrefixBytes - kMagicBytes];
  readExactly(bundle.fd_.get(), length, sizeof length);
  const std::uint32_t headerBytes = bigEndian32(length);
  // openChecked refused sizes up to 12, so the subtraction cannot wrap. The check also comes
  // before the header string is allocated, which keeps a false length from asking for more than
  // the file holds.
  if (headerBytes == 0 || headerBytes > layout.headerMaxBytes || headerBytes > size - kPrefixBytes)
    fault("header length out of range");
  std::string header(headerBytes, '\0');
  readExactly(bundle.fd_.get(), header.data(), headerBytes);
  bundle.header_ = json::parse(header);
  if (!bundle.header_.is_object()) fault("header is not an object");
  // A file of 112 bytes with a 40-byte header leaves 60 bytes of payload.
  bundle.payloadBytes_ = size - kPrefixBytes - headerBytes;
  bundle.payloadMaxBytes_ = layout.payloadMaxBytes;
  return bundle;
}

InputBundle InputBundle::openHeaderless(const fs::path& plaintext, std::string_view magic, std::uint64_t minExclusive,
                                        std::uint64_t maxBytes) {
  std::uint64_t size = 0;
  // The floor of 8 holds even when the caller asks for less, so at least one byte follows the
  // magic.
  InputBundle bundle = openChecked(plaintext, magic, std::max<std::uint64_t>(minExclusive, kMagicBytes), maxBytes, size);
  bundle.payloadMaxBytes_ = bundle.payloadBytes_;
  return bundle;
}

InputBundle::~InputBundle() {
  // Moving a bundle empties the source's list, so only the final owner removes the files. A path
  // that is already gone is harmless, as the result of unlink is ignored.
  for (const fs::path& path : extracted_) ::unlink(path.c_str());
}

void InputBundle::requireHeaderKeys(const record_mapping::KeySet& keys) const {
  record_mapping::requireKeys(header_, keys);
}

// Compares with what is still unread, so call it before taking the payloads it declares. An empty
// list demands that nothing is left.
void InputBundle::requirePayloads(std::span<const std::uint64_t> declared) const {
  std::uint64_t total = 0;
  for (std::uint64_t bytes : declared) {
    // Written as a subtraction because total + bytes could overflow. The total never passes the
    // cap, so the difference stays valid: with a cap of 100 and 90 counted, 11 is refused and 10
    // fits.
    if (bytes > payloadMaxBytes_ - total) fault("payloads over the cap");
    total += bytes;
  }
  if (total != payloadBytes_) fault("payload lengths do not fill the bundle");
}

fs::path InputBundle::extractNext(std::uint64_t bytes, const fs::path& directory, std::string_view prefix,
                                  std::string_view extension) {
  return extractNextTo(bytes,
                       directory / (std::string(prefix) + "-" + Uuid::random().uppercase() + std::string(extension)));
}

fs::path InputBundle::extractNextTo(std::uint64_t bytes, const fs::path& destination) {
  // Checked before the destination is created, so an oversized request leaves no file behind.
  if (bytes > payloadBytes_) fault("payload past the end");
  NewFile file(destination);
  copyPieces(fd_.get(), file.fd.get(), bytes);
  // Lowered only after the whole copy. If the copy throws, the descriptor may have moved while
  // this count has not, so the bundle should not be read further.
  payloadBytes_ -= bytes;
  // From here the bundle's destructor, not NewFile, is what removes the file.
  file.keep = true;
  extracted_.push_back(file.path);
  return file.path;
}

std::string InputBundle::readNext(std::uint64_t bytes) {
  // Bounds the allocation below by the bytes left in the file.
  if (bytes > payloadBytes_) fault("payload past the end");
  std::string out(static_cast<std::size_t>(bytes), '\0');
  readExactly(fd_.get(), out.data(), out.size());
  payloadBytes_ -= bytes;
  return out;
}

ExtractedDirectory extractIntoPrivateDirectory(InputBundle& bundle, std::span<const std::uint64_t> sizes,
                                               const fs::path& root, std::string_view prefix,
                                               const std::function<std::string(std::size_t)>& nameOf,
                                               const std::function<void(const fs::path&)>& check) {
  ExtractedDirectory out{root / (std::string(prefix) + "-" + Uuid::random().uppercase()), {}};
  // mkdir fails on an existing name, so the directory starts empty and removing it whole later
  // touches only what was put there.
  if (::mkdir(out.directory.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "create private directory");
  try {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Names from nameOf must differ: a repeated one fails in NewFile and takes the whole
      // directory with it.
      out.files.push_back(bundle.extractNextTo(sizes[i], out.directory / nameOf(i)));
      check(out.files.back());
    }
  } catch (...) {
    // The error code overload keeps a failed cleanup from replacing the exception being rethrown.
    std::error_code ignored;
    fs::remove_all(out.directory, ignored);
    throw;
  }
  // Clears the bundle's whole list, so files it extracted before this call also become the
  // caller's to remove.
  bundle.keep();
  return out;
}

std::uint64_t byteLength(const contracts::Json& header, std::string_view key, std::uint64_t max) {
  const auto& value = json::required(header, key);
  const auto bytes = json::asInt<std::uint64_t>(value, key);
  // With a max of 100, lengths 1 to 100 pass and 0 and 101 are faults.
  if (bytes == 0 || bytes > max) fault("byte length out of range");
  return bytes;
}

void writeBundle(std::string_view magic, std::string_view header, std::span<const std::string_view> inlineParts,
                 std::span<const SizedFile> files, const fs::path& destination) {
  try {
    NewFile out(destination);
    const std::string prefix = prefixBytes(magic, header.size());
    writeAll(out.fd.get(), prefix.data(), prefix.size());
    writeAll(out.fd.get(), header.data(), header.size());
    for (std::string_view part : inlineParts) writeAll(out.fd.get(), part.data(), part.size());
    for (const SizedFile& file : files) {
      posix::UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      // Checks the opened descriptor, not the path, so the type and size belong to the very file
      // that is copied.
      if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) fault("produced file is not a regular file");
      if (static_cast<std::uint64_t>(st.st_size) != file.bytes) fault("produced file changed size");
      copyPieces(in.get(), out.fd.get(), file.bytes);
      char extra;
      // The copy stops at the checked size, so one more read must find the end of the file; a byte
      // here means the file grew after fstat.
      if (::read(in.get(), &extra, 1) != 0) fault("produced file grew while packing");
    }
    // Set last: any throw above unwinds `out` and deletes the partial file before the handler
    // below runs. BundleError is not a system_error, so the faults raised above keep their own
    // messages.
    out.keep = true;
  } catch (const std::system_error&) {
    fault("cannot write output bundle");
  }
}

void packOutputBundle(std::string_view magic, std::string_view resultJSON, std::size_t resultMaxBytes,
                      const fs::path& produced, std::uint64_t producedMin, std::uint64_t producedMax,
                      const fs::path& destination) {
  if (resultJSON.empty() || resultJSON.size() > resultMaxBytes) fault("result JSON out of range");
  struct stat st {};
  if (::lstat(produced.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fault("produced file is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A producedMin of 0 still requires one byte, as unpackOutputBundle refuses an empty file.
  if (size < std::max<std::uint64_t>(producedMin, 1) || size > producedMax) fault("produced file size out of range");
  // Carries the size checked here to writeBundle, which faults if the file has a different one
  // when opened.
  const SizedFile files[] = {{produced, size}};
  writeBundle(magic, resultJSON, {}, files, destination);
}

OutputBundleView unpackOutputBundle(std::string_view bytes, std::string_view magic, std::size_t resultMaxBytes) {
  if (bytes.size() < kPrefixBytes || bytes.substr(0, kMagicBytes) != magic) fault("wrong magic");
  const std::uint32_t length = bigEndian32(bytes.data() + kMagicBytes);
  if (length == 0 || length > resultMaxBytes || length > bytes.size() - kPrefixBytes) fault("result length out of range");
  // Both views point into `bytes`, which must outlive them. Of 30 bytes with a length of 10, the
  // result takes bytes 12 to 21 and the file the last 8.
  OutputBundleView view{bytes.substr(kPrefixBytes, length), bytes.substr(kPrefixBytes + length)};
  if (view.file.empty()) fault("no produced file");
  return view;
}

// Checks nothing itself: the magic must be 8 bytes for the length to land where InputBundle::open
// looks, and open refuses an empty header.
std::string packInputBundle(std::string_view magic, std::string_view header, std::span<const std::string_view> payloads) {
  std::string out = prefixBytes(magic, header.size());
  out += header;
  for (std::string_view payload : payloads) out += payload;
  return out;
}

fs::path copyBoundedPrivateFile(int fd, std::uint64_t maxBytes, const fs::path& directory, std::string_view purpose,
                                std::string_view extension) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fault("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 1 || size > maxBytes) fault("file size out of range");
  // The descriptor stays the caller's and is not closed here, but its offset moves, also for any
  // duplicate that shares it.
  if (::lseek(fd, 0, SEEK_SET) != 0) fault("cannot rewind file");
  try {
    // The dot is added here, so `extension` comes without one, unlike in extractNext, which
    // appends it as given.
    NewFile out(directory / ("tv-xpc-" + std::string(purpose) + "-input-" + Uuid::random().uppercase() + "." +
                             std::string(extension)));
    copyPieces(fd, out.fd.get(), size);
    char extra;
    if (::read(fd, &extra, 1) != 0) fault("file grew while copying");
    out.keep = true;
    return out.path;
  } catch (const std::system_error&) {
    fault("cannot write private copy");
  }
}

namespace detail {
fs::path writePrivateFile(std::string_view bytes, const fs::path& directory, std::string_view prefix) {
  // A failed write leaves as std::system_error, after NewFile has removed the partial file.
  NewFile file(directory / (std::string(prefix) + "-" + Uuid::random().uppercase()));
  writeAll(file.fd.get(), bytes.data(), bytes.size());
  file.keep = true;
  return file.path;
}
}  // namespace detail

}  // namespace tolvane::sealed
