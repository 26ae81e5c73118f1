/*
 * Claims a scratch directory by holding an exclusive flock() on a lock file beside it for as long
 * as the lease object keeps the descriptor open. acquire() first takes its own lock, then lists
 * the parent and, for each other valid scratch name whose lock it can also take, empties and
 * removes the directory. processLease() does this once for the process and keeps the result.
 */
#include "compute-service/scratch_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "compute-service/scratch_guard.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/remove_tree.h"

namespace tolvane {
namespace {

constexpr std::string_view kScratchPrefix = "tv-request-scratch-";

// A stale entry must be a real directory (not a link, not a file); it is
// emptied with verification and then removed.
bool reclaim(const std::filesystem::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!ComputeServiceScratchGuard::scrubAndVerify(entry)) return false;
  // Success needs proof: the removal reports no error and a fresh lstat() fails with ENOENT. Any
  // other lstat() error would not show that the entry is gone.
  return !posix::removeTree(entry) && ::lstat(entry.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

ComputeServiceScratchLease::~ComputeServiceScratchLease() { ::close(descriptor_); }

bool ComputeServiceScratchLease::validName(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return false;
  const std::string_view digits = name.substr(kScratchPrefix.size());
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

std::unique_ptr<ComputeServiceScratchLease> ComputeServiceScratchLease::lock(const std::filesystem::path& parent,
                                                                             std::string_view name) {
  if (!validName(name)) return nullptr;
  const std::filesystem::path path = parent / ("." + std::string(name) + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The opened file is inspected, not the path, and the chain stops at the first failure, so the
  // mode is changed only on a regular file of ours with one link. LOCK_NB makes a held lock fail
  // at once instead of waiting.
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
                      ::fchmod(fd, 0600) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!usable) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ComputeServiceScratchLease>(new ComputeServiceScratchLease(fd));
}

std::unique_ptr<ComputeServiceScratchLease> ComputeServiceScratchLease::acquire(
    const std::filesystem::path& parentDirectory, std::string_view name) {
  const std::filesystem::path parent = parentDirectory.lexically_normal();
  auto own = lock(parent, name);
  if (!own) return nullptr;
  const auto entries = ComputeServiceScratchGuard::list(parent);
  if (!entries) return nullptr;
  for (const std::string& entry : *entries) {
    if (entry == name || !validName(entry)) continue;
    // A lock we can take belongs to a process that is gone.
    auto stale = lock(parent, entry);
    // An entry whose lock cannot be taken is skipped without failing the lease. A lock that was
    // taken stays held until its directory has been reclaimed.
    if (!stale) continue;
    // Returning here also destroys `own`, which gives up our lock.
    if (!reclaim(parent / entry)) return nullptr;
  }
  return own;
}

const ComputeServiceScratchLease* ComputeServiceScratchLease::processLease() {
  // Initialised once, even with several threads calling; a null result is kept too, so a failed
  // acquisition is not retried.
  static const std::unique_ptr<ComputeServiceScratchLease> lease =
      acquire(ComputeServicePrivateScratch::temporaryDirectory(), ComputeServicePrivateScratch::directoryName());
  return lease.get();
}

}  // namespace tolvane
