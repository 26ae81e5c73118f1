/*
 * Compares a directory tree with a descriptor and throws at the first difference. verify walks the
 * tree once, checking each entry's type, name, size and, on request, digest, while noting which
 * signed files it met; a final count then reveals those that are absent. Digests are computed by
 * streaming a file through forEachChunk, so memory use does not grow with file size. Differences
 * surface as VerificationError, whereas failed system calls on single files go through
 * posix::throwErrno.
 */
#include "app/Security/model_snapshot_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

namespace fs = std::filesystem;
using VerificationError = ModelSnapshotVerifier::VerificationError;

// The enum value doubles as the numeric error code (unsafeTree 0, sizeMismatch 1, hashMismatch 2),
// so reordering Kind changes the codes.
VerificationError::VerificationError(Kind kind, const std::string& description, std::string detail)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind), detail_(std::move(detail)) {}

VerificationError VerificationError::unsafeTree(const std::string& detail) {
  return VerificationError(Kind::unsafeTree, "Model snapshot tree is unsafe: " + detail, detail);
}
VerificationError VerificationError::sizeMismatch(const std::string& path) {
  return VerificationError(Kind::sizeMismatch, "Model snapshot file size mismatch: " + path, path);
}
VerificationError VerificationError::hashMismatch(const std::string& path) {
  return VerificationError(Kind::hashMismatch, "Model snapshot file checksum mismatch: " + path, path);
}

// The buffer is reused for each read, so a view is valid only until `action` returns. Reads may
// come back short; only 0 means the end, and an empty file never calls `action`.
void ModelSnapshotVerifier::forEachChunk(int fd, const std::function<void(crypto::ByteView)>& action) {
  std::vector<std::uint8_t> buffer(kChunkBytes);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arriving before any data was read is no failure; the read is simply repeated.
      if (errno == EINTR) continue;
      posix::throwErrno(errno, "read");
    }
    if (n == 0) return;
    action(crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
}

std::string ModelSnapshotVerifier::sha256Hex(const fs::path& file) {
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) posix::throwErrno(errno, "open");
  crypto::Sha256 digest;
  forEachChunk(fd.get(), [&](crypto::ByteView chunk) { digest.update(chunk); });
  return crypto::toHex(digest.finish());
}

void ModelSnapshotVerifier::verify(const ModelSnapshotDescriptor& descriptor, const fs::path& root, bool hashing) {
  struct stat rootStat {};
  // lstat looks at the root itself, so a link to a correct directory is refused as well.
  if (::lstat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) throw VerificationError::unsafeTree("missing root");
  const std::string rootPath = root.lexically_normal().string();
  // The closing slash keeps a sibling such as /x/snapshot from matching the root /x/snap, and a
  // root already ending in one does not get a second.
  const std::string prefix = (rootPath.back() == '/' ? rootPath : rootPath + "/");

  // The pointers refer into descriptor.files, which must stay unchanged during the walk.
  std::map<std::string, const ModelSnapshotDescriptor::File*> signedFiles;
  for (const auto& file : descriptor.files) signedFiles[file.path] = &file;
  std::set<std::string> seen;

  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) throw VerificationError::unsafeTree("could not enumerate root");
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the rest of the tree counts as missing
    const std::string path = it->path().lexically_normal().string();
    if (path.compare(0, prefix.size(), prefix) != 0) throw VerificationError::unsafeTree("path escaped root");
    const std::string relative = path.substr(prefix.size());
    if (relative.empty()) throw VerificationError::unsafeTree("empty relative path");
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) posix::throwErrno(errno, "lstat");
    if (S_ISLNK(st.st_mode)) throw VerificationError::unsafeTree("symlink " + relative);
    if (S_ISDIR(st.st_mode)) continue;
    // This comes before any hashing: opening a pipe for reading would block until a writer
    // appeared.
    if (!S_ISREG(st.st_mode)) throw VerificationError::unsafeTree("unexpected file " + relative);
    auto signedFile = signedFiles.find(relative);
    // Only signed names are ever inserted, which is what lets the closing size comparison stand
    // for set equality.
    if (signedFile == signedFiles.end() || !seen.insert(relative).second) {
      throw VerificationError::unsafeTree("unexpected file " + relative);
    }
    // The size costs no read, so a wrong length is reported before a possibly large file is
    // hashed.
    if (st.st_size != signedFile->second->sizeBytes) throw VerificationError::sizeMismatch(relative);
    if (hashing && sha256Hex(it->path()) != signedFile->second->sha256) throw VerificationError::hashMismatch(relative);
  }
  if (seen.size() != signedFiles.size()) throw VerificationError::unsafeTree("missing signed file");
}

}  // namespace tolvane
