/*
 * Checks a model snapshot description on construction and works out where its files are downloaded
 * from. The constructor checks the top-level fields, then every file, then recomputes the tree
 * digest, and only after that sorts the files by path and sets the total size. Any failure throws
 * a ContractError, so no half-checked descriptor comes into being. sourceURL() later builds an
 * address for a listed file, either its licence URL or a hub path pinned to a revision.
 */
#include "app/Security/model_snapshot_descriptor.h"

#include <algorithm>
#include <numeric>
#include <set>

#include <boost/url/parse.hpp>
#include <cctype>

#include "app/Security/model_artifact_hosts.h"
#include "app/lower_hex.h"
#include "platform/crypto/sha256.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// ^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$
bool isRepository(const std::string& text) {
  // Only the first slash is exempt from the character check, so "a/b/c" fails at the second one.
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != slash && !isNameChar(text[i])) return false;
  }
  return true;
}

// Each piece of the path percent-encoded, keeping ASCII letters, digits and
// "-._~"; empty pieces dropped. Letters beyond ASCII are written as their
// UTF-8 bytes encoded, which is what goes on the wire for them anyway.
std::string encodeSourcePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t start = 0;
  // The bound includes the size itself, so a trailing slash just yields one more empty piece,
  // which is dropped: "a//b c/" becomes "a/b%20c".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '/';
      for (std::size_t i = start; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        // The range check is needed because isalnum may accept bytes from 0x80 up in some locales.
        if (std::isalnum(byte) != 0 && byte < 0x80) {
          out += static_cast<char>(byte);
        } else if (byte == '-' || byte == '.' || byte == '_' || byte == '~') {
          out += static_cast<char>(byte);
        } else {
          // Two hex digits per byte, high half first: "é" is the bytes C3 A9 and becomes "%C3%A9".
          out += '%';
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        }
      }
    }
    start = end + 1;
  }
  return out;
}

// Canonically equivalent texts compare equal; order is by scalar values after composition.
std::string comparable(const std::string& text) { return unicode::nfc(text); }

}  // namespace

ModelSnapshotDescriptor::ContractError::ContractError(Kind kind, const std::string& description)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind) {}

ModelSnapshotDescriptor::ContractError ModelSnapshotDescriptor::ContractError::malformed(const std::string& detail) {
  ContractError error(Kind::malformed, "Malformed model snapshot: " + detail);
  error.detail_ = detail;
  return error;
}

ModelSnapshotDescriptor::ContractError ModelSnapshotDescriptor::ContractError::treeMismatch(std::string expected,
                                                                                              std::string actual) {
  // The message leaves the digests out; callers read them through expected() and actual().
  ContractError error(Kind::treeMismatch, "Model snapshot tree digest is invalid");
  error.expected_ = std::move(expected);
  error.actual_ = std::move(actual);
  return error;
}

std::string ModelSnapshotDescriptor::makerDownloadHost() { return ModelArtifactHosts::current().makerDownloadHost; }

boost::urls::url ModelSnapshotDescriptor::sourceURL(const File& file) const {
  // The file must equal a listed one in every field, so an altered copy gets no address.
  if (std::find(files.begin(), files.end(), file) == files.end()) throw ContractError::malformed("unknown file");
  std::string text;
  if (file.sourceURL) {
    // Checked again because the host is read anew on each call: a testing override changed since
    // construction makes the URL fail here.
    if (!isLicenceURL(*file.sourceURL, makerDownloadHost())) throw ContractError::malformed("source URL");
    text = *file.sourceURL;
  } else {
    // The constructor accepts the three source fields together or not at all, so these choices go
    // the same way for a file it checked.
    const std::string& repository = file.sourceRepo ? *file.sourceRepo : repo;
    const std::string& commit = file.sourceRevision ? *file.sourceRevision : revision;
    const std::string& path = file.sourcePath ? *file.sourcePath : file.path;
    text = "https://" + ModelArtifactHosts::current().hubMainDomain + "/" + repository + "/resolve/" + commit + "/" +
           encodeSourcePath(path);
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) throw ContractError::malformed("source URL");
  // The parse result only refers to the local text; the returned url holds its own copy.
  return boost::urls::url(*parsed);
}

bool ModelSnapshotDescriptor::isSafeRelativePath(const std::string& path) {
  // UTF-8 validity is tested before the characters are counted. The limit is 1024 graphemes, so
  // the path may be longer in bytes.
  if (path.empty() || !unicode::isValidUtf8(path) || unicode::graphemeCount(path) > 1024) return false;
  if (path.front() == '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    // Every piece is checked, the last included: "a/" leaves an empty piece after the slash and is
    // refused, as is "a/../b".
    const std::size_t end = path.find('/', start);
    const std::string piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool ModelSnapshotDescriptor::isLicenceURL(const std::string& url, const std::string& downloadHost) {
  const std::string prefix = "https://" + downloadHost + "/model-licenses/";
  // The prefix includes the slash after the host, so a longer host name that merely starts the
  // same does not match. The name characters contain no slash, "?" or "%", which rules out
  // subdirectories, queries and escapes.
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string name = url.substr(prefix.size());
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), isNameChar);
}

// One line per file, "<sha256>:<size>:<path>" and a newline, sorted and hashed together. The
// source fields are not part of the digest. Since the digest leads the line, it decides the order
// first, and sizes compare as text: "10" comes before "9".
std::string ModelSnapshotDescriptor::canonicalTreeSHA256(const std::vector<File>& files) {
  // Each line paired with its comparable form, made once rather than on every comparison.
  std::vector<std::pair<std::string, std::string>> lines;
  lines.reserve(files.size());
  for (const auto& file : files) {
    std::string line = file.sha256 + ":" + std::to_string(file.sizeBytes) + ":" + file.path + "\n";
    lines.emplace_back(comparable(line), std::move(line));
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  crypto::Sha256 digest;
  // Composition only decides the order; the bytes hashed are those of the line as it was given.
  for (const auto& line : lines) digest.update(line.second);
  return crypto::toHex(digest.finish());
}

ModelSnapshotDescriptor::ModelSnapshotDescriptor(std::string framework_, std::string repo_, std::string revision_,
                                                 std::vector<File> files_, std::string treeSHA256_)
    : framework(std::move(framework_)),
      repo(std::move(repo_)),
      revision(std::move(revision_)),
      files(std::move(files_)),
      treeSHA256(std::move(treeSHA256_)) {
  if (framework.empty() || !isRepository(repo) || !isLowerHex(revision, 40) || !isLowerHex(treeSHA256, 64) ||
      files.empty() || files.size() > kMaximumFiles) {
    throw ContractError::malformed("top-level fields");
  }
  // Holds composed forms, so two paths that differ only in how an accented letter is encoded count
  // as duplicates.
  std::set<std::string> seen;
  std::vector<std::string> keys;  // comparable form of each path, in file order
  keys.reserve(files.size());
  std::int64_t total = 0;
  for (const auto& file : files) {
    // A licence URL replaces the hub location, so a file naming both is refused.
    if (file.sourceURL &&
        (file.sourceRepo || file.sourceRevision || file.sourcePath || !isLicenceURL(*file.sourceURL, makerDownloadHost()))) {
      throw ContractError::malformed("file " + file.path + " source URL");
    }
    const bool anySource = file.sourceRepo || file.sourceRevision || file.sourcePath;
    // The order of the tests matters: the path is known to be valid UTF-8 before it is composed. A
    // key is added only when the earlier tests pass, and a failed test throws, so keys stays in
    // step with files.
    const bool valid = isSafeRelativePath(file.path) && isLowerHex(file.sha256, 64) && file.sizeBytes >= 0 &&
                       file.sizeBytes <= kMaximumFileBytes && seen.insert(keys.emplace_back(comparable(file.path))).second &&
                       (!anySource || (file.sourceRepo && file.sourceRevision && file.sourcePath &&
                                       isRepository(*file.sourceRepo) && isLowerHex(*file.sourceRevision, 40) &&
                                       isSafeRelativePath(*file.sourcePath)));
    if (!valid) throw ContractError::malformed("file " + file.path);
    total += file.sizeBytes;  // at most 10,000 x 64 GiB: no overflow
  }
  const std::string actual = canonicalTreeSHA256(files);
  if (actual != treeSHA256) throw ContractError::treeMismatch(treeSHA256, actual);
  // Sorts indices instead of the files, because the keys are matched to the files by position.
  // Each index occurs once, so each file is moved out once.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<File> sorted;
  sorted.reserve(files.size());
  for (std::size_t i : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
  totalBytes = total;
}

}  // namespace tolvane
