/*
 * Creates, empties and checks scratch directories through POSIX calls, reporting failure as a
 * false or empty result. prepareAndVerify() settles the path, makes the directory, resets its mode
 * and then, unless the contents are to be kept, hands it to scrubAndVerify(), which lists the
 * entries, tries to remove each one and lists again. scrubPrivateScratchRoot() runs the same scrub
 * on the process's own root.
 */
#include "compute-service/scratch_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/remove_tree.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {
namespace {

bool isRealDirectory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::vector<std::string>> ComputeServiceScratchGuard::list(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream takes the descriptor over and closedir() closes it; only after a failure
  // must it be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared first and read before closedir() can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

bool ComputeServiceScratchGuard::scrubAndVerify(const std::filesystem::path& directory) {
  const std::filesystem::path dir = directory.lexically_normal();
  if (!isRealDirectory(dir)) return false;
  const auto entries = list(dir);
  if (!entries) return false;
  bool failed = false;
  for (const std::string& entry : *entries)
    if (posix::removeTree(dir / entry)) failed = true;
  // The second listing also catches entries that appeared during the removal; if it cannot be
  // read, the scrub fails.
  const auto remaining = list(dir);
  return !failed && remaining && remaining->empty();
}

std::optional<std::filesystem::path> ComputeServiceScratchGuard::prepareAndVerify(
    const std::filesystem::path& parentDirectory, Contents contents) {
  std::filesystem::path parent = parentDirectory.lexically_normal();
  // A trailing slash leaves an empty last component, so "/t/s/" is cut to "/t/s"; otherwise the
  // parent comparison below would fail. The root "/" has no relative path and stays as it is.
  if (!parent.has_filename() && parent.has_relative_path()) parent = parent.parent_path();
  const std::filesystem::path scratch = (parent / ComputeServicePrivateScratch::directoryName()).lexically_normal();
  // The name cannot climb out of the parent.
  if (scratch.parent_path() != parent) return std::nullopt;
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
  } else if (errno != ENOENT || ::mkdir(scratch.c_str(), 0700) != 0) {
    return std::nullopt;
  }
  // Re-opened without following links, so the chmod lands on the directory we
  // checked even if the path is swapped meanwhile.
  const int fd = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool chmodded = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!chmodded) return std::nullopt;
  // The mode is reset before this because removing entries needs write and search permission on
  // the directory.
  if (contents == Contents::empty && !scrubAndVerify(scratch)) return std::nullopt;
  return scratch;
}

bool ComputeServiceScratchGuard::scrubPrivateScratchRoot() {
  const std::filesystem::path root = ComputeServicePrivateScratch::directory();
  // The policy resolves links; a link in place of the root must not lead the
  // scrub elsewhere.
  if (!isRealDirectory(root)) return false;
  try {
    return scrubAndVerify(SensitiveStoragePolicy::validateCustomerWritableDirectory(root));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tolvane
