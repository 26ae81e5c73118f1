/*
 * Stores, reads and removes small symbolic links whose text is a snapshot's tree digest. Writing,
 * reading and removing build the link's path with the same helper, so they agree on the name and
 * refuse the same unsuitable inputs. Writing is best effort and stays silent on failure, reading
 * treats anything odd as no record, and removal alone reports an error.
 */
#include "app/Models/model_snapshot_identity.h"

#include <unistd.h>

#include <cerrno>

#include "app/Models/mlx_model_cache.h"
#include "app/Security/shared_model_store_layout.h"
#include "platform/posix/uuid.h"

namespace tolvane::ModelSnapshotIdentity {

namespace fs = std::filesystem;

namespace {

// Length of a tree digest in hex characters.
constexpr std::size_t kRecordBytes = 64;

// Accepts a full lowercase commit hash only; a branch name, short hash or uppercase digits get no
// record.
bool isCommit(std::string_view revision) {
  return revision.size() == 40 &&
         revision.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The record's path, or nothing for names that could leave the label folder.
std::optional<fs::path> recordPath(const fs::path& root, std::string_view framework, std::string_view repo,
                                   std::string_view revision) {
  const std::string repository(repo);
  if (!SharedModelStoreLayout::isLookupLabel(framework) || !MLXWeightsCache::isValidRepo(repository) ||
      !isCommit(revision)) {
    return std::nullopt;
  }
  std::string name = "." + repository + "--" + std::string(revision) + ".tree";
  // "org/name" at revision r becomes ".org--name--r.tree". The repository check has to come first:
  // without a '/', replace would throw.
  name.replace(name.find('/'), 1, "--");
  if (!SharedModelStoreLayout::isFlatFileName(name)) return std::nullopt;
  return SharedModelStoreLayout::frameworkDirectory(root, framework) / name;
}

}  // namespace

void record(const fs::path& destination, const ModelSnapshotDescriptor& descriptor) noexcept {
  // Path and string operations can throw, and an exception leaving a noexcept function would end
  // the process.
  try {
    const fs::path labelFolder = destination.parent_path();
    // From <root>/snapshots/<label>/<digest>, the label folder is one level up and the root two
    // more.
    const fs::path root = labelFolder.parent_path().parent_path();
    if (destination.filename() != descriptor.treeSHA256) return;
    const auto path = recordPath(root, labelFolder.filename().string(), descriptor.repo, descriptor.revision);
    if (!path) return;
    // A link whose text is the digest: it holds no bytes the store's sizes
    // count, and it is only ever read, never followed.
    const fs::path temporary = labelFolder / (path->filename().string() + "-" + Uuid::random().uppercase());
    // symlink fails if the name exists, so the random suffix keeps concurrent writers apart. The
    // temporary link sits in the label folder, so the rename stays within one directory.
    if (::symlink(descriptor.treeSHA256.c_str(), temporary.c_str()) != 0) return;
    // Renamed over an older record in one step: a reader sees one digest or the other.
    if (::rename(temporary.c_str(), path->c_str()) != 0) ::unlink(temporary.c_str());
  } catch (...) {
  }
}

std::optional<std::string> recordedTree(const std::optional<fs::path>& modelRoot, std::string_view framework,
                                        std::string_view repo, std::string_view revision) {
  if (!modelRoot) return std::nullopt;
  const auto path = recordPath(*modelRoot, framework, repo, revision);
  if (!path) return std::nullopt;
  // readlink cuts long text without an error, so the spare byte exposes it: a longer text returns
  // 65, not 64. A missing path or one that is no link returns -1 and fails the same test.
  char buffer[kRecordBytes + 1];
  const ssize_t n = ::readlink(path->c_str(), buffer, sizeof buffer);
  if (n != static_cast<ssize_t>(kRecordBytes)) return std::nullopt;
  std::string digest(buffer, kRecordBytes);
  if (!SharedModelStoreLayout::isTreeDigest(digest)) return std::nullopt;
  return digest;
}

std::optional<std::string> tree(const std::optional<fs::path>& modelRoot, std::string_view framework,
                                std::string_view repo, std::string_view revision,
                                std::optional<std::string> pinnedTree) {
  // The record wins even when the pin differs; with neither, the result is empty.
  if (auto recorded = recordedTree(modelRoot, framework, repo, revision)) return recorded;
  return pinnedTree;
}

void forget(const std::optional<fs::path>& modelRoot, std::string_view framework, std::string_view repo,
            std::string_view revision) {
  if (!modelRoot) return;
  const auto path = recordPath(*modelRoot, framework, repo, revision);
  if (!path) return;
  // A record that is already gone counts as removed, so calling this twice is harmless.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("could not remove a snapshot record", *path, std::error_code(errno, std::generic_category()));
  }
}

}  // namespace tolvane::ModelSnapshotIdentity
