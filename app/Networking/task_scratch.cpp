/*
 * Maps task ids to private directories under a scratch root, and creates, opens and discards them.
 * An id passes through safeLeafName before it becomes a path, and discard also checks with
 * isInside that the resolved path lies under the root before it removes anything. Opening goes
 * through DirectoryLease, with the backup mark added afterwards if possible.
 */
#include "app/Networking/task_scratch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "app/bundle_identity.h"
#include "platform/files/xdg_folders.h"
#include "platform/posix/remove_tree.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {

namespace fs = std::filesystem;

// Keeps listed ASCII characters and turns the others into "_", up to 128 bytes. For example, "a/é"
// becomes "a__": one for the slash and one for the two-byte letter.
std::string TaskScratch::safeLeafName(std::string_view text) {
  static constexpr std::string_view kKept =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  std::string leaf;
  leaf.reserve(text.size());
  for (std::size_t i = 0; i < text.size() && leaf.size() < 128;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      leaf.push_back(kKept.find(static_cast<char>(c)) != std::string_view::npos ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per Unicode scalar: skip the continuation bytes of this sequence.
    leaf.push_back('_');
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  // Catches "." and "..", which would name the root or its parent, and also the empty name.
  if (leaf.find_first_not_of('.') == std::string::npos) return "task";
  return leaf;
}

// Links are resolved in the part of each path that exists, and a missing tail is allowed. A path
// that cannot be resolved counts as outside.
bool TaskScratch::isInside(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  fs::path resolvedCandidate = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  fs::path resolvedRoot = fs::weakly_canonical(root, ec);
  if (ec) return false;
  std::string rootText = resolvedRoot.lexically_normal().string();
  std::string candidateText = resolvedCandidate.lexically_normal().string();
  // The closing slash stops "/c/tasks2/x" from matching the root "/c/tasks". The root itself is
  // not inside either, as the candidate must be longer.
  if (rootText.empty() || rootText.back() != '/') rootText.push_back('/');
  if (!candidateText.empty() && candidateText.back() == '/') candidateText.pop_back();
  return candidateText.size() > rootText.size() && candidateText.compare(0, rootText.size(), rootText) == 0;
}

fs::path TaskScratch::rootDir() {
  return files::xdgBaseFolder(files::XdgBase::cache) / kAppBundleIdentifier / "tasks";
}

namespace {

// Creates missing components of `path` with mode 0700.
void createDirectories0700(const fs::path& path) {
  fs::path partial;
  for (const auto& component : path) {
    partial /= component;
    // An existing component is accepted and keeps its mode, which also covers another process
    // creating it first.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("could not create the folder", partial,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

// Task directories are usable without the backup mark.
void markBestEffort(TaskScratch::DirectoryLease& lease) {
  try {
    lease.markExcludedFromBackup();
  } catch (const std::system_error&) {
  }
}

}  // namespace

fs::path TaskScratch::dir(const std::string& taskId, const fs::path& root) {
  auto lease = DirectoryLease::open(taskId, root);
  markBestEffort(*lease);
  return lease->url();
}

std::shared_ptr<TaskScratch::DirectoryLease> TaskScratch::openDirectory(const std::string& taskId) {
  auto lease = DirectoryLease::open(taskId, rootDir());
  markBestEffort(*lease);
  return lease;
}

fs::path TaskScratch::assertDefaultStorageEligible() {
  const fs::path root = rootDir();
  // mkdir leaves the mode of an existing root alone, hence the chmod that follows.
  createDirectories0700(root);
  ::chmod(root.c_str(), 0700);
  return SensitiveStoragePolicy::validateCustomerWritableDirectory(root);
}

TaskScratch::DiscardResult TaskScratch::discard(const std::string& taskId, const fs::path& root) {
  const fs::path target = root / safeLeafName(taskId);
  // A task name that is a link leading out of the root resolves outside it and is refused here.
  if (!isInside(target, root)) return DiscardResult::failed;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return DiscardResult::absent;
  // removeTree gives a value that tests true on failure, so the order of the results is not
  // reversed.
  return posix::removeTree(target) ? DiscardResult::failed : DiscardResult::deleted;
}

namespace detail {
// Gives code outside this file a way to the helper above, which has internal linkage.
void createScratchRoot(const fs::path& root) { createDirectories0700(root); }
}  // namespace detail

}  // namespace tolvane
