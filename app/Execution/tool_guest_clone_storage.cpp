/*
 * Validates the directory that holds task clones and keeps it open as a lease.
 * validateCloneStorage opens the base bundle and the lease, compares the two, then checks the
 * directory's entries and returns both. The lease records an identity when opened, and its later
 * checks compare that record with both the open descriptor and the path. Before the directory is
 * altered the exact check applies; afterwards only the looser one can succeed. ExclusiveLock
 * admits one holder at a time, inside the process and between processes.
 */
#include "app/Execution/tool_guest_clone_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {
namespace {

// A managed name is this prefix, 32 token characters and a suffix: 18 + 32 + 8 = 58 characters for
// .partial, 56 for .ready.
constexpr std::string_view kClonePrefix = ".tv-tool-clone-v1-";
constexpr std::size_t kTokenLength = 32;
constexpr std::size_t kMaxRecoveryEntries = 32;
const std::string kBusy = "another disposable guest operation is already active";

// Times, sizes and link counts are left out because creating or removing clones changes them in
// the parent directory.
bool sameDirectoryAfterMutation(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.owner == b.owner && a.mode == b.mode && a.flags == b.flags;
}

}  // namespace

// The base class receives the prefixed sentence, while detail_ keeps the bare reason.
ToolGuestStorageError::ToolGuestStorageError(const std::string& detail)
    : DomainError(std::string(kDomain), 1, std::string(kPrefix) + detail), detail_(detail) {}

bool hasValidCloneToken(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(kClonePrefix) || !name.ends_with(suffix)) return false;
  // The exact length keeps prefix and suffix from overlapping and guarantees that the token slice
  // below is complete. Capital hex letters are refused.
  if (name.size() != kClonePrefix.size() + kTokenLength + suffix.size()) return false;
  const auto token = name.substr(kClonePrefix.size(), kTokenLength);
  return std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isManagedCloneName(std::string_view name) {
  return hasValidCloneToken(name, ".partial") || hasValidCloneToken(name, ".ready");
}

// Compares whole components, so /a/b is an ancestor of /a/b/c but not of /a/bc, and a path is not
// its own ancestor. The work is purely textual: symbolic links are not resolved.
bool isAncestor(const std::filesystem::path& candidate, const std::filesystem::path& path) {
  // A trailing separator leaves an empty last component, which is no part.
  const auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p.lexically_normal())
      if (!part.empty()) out.push_back(part);
    return out;
  };
  const auto a = parts(candidate);
  const auto b = parts(path);
  // The size test comes first so that std::equal can't read past the end of b.
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Opens the directory, checks its volume and records the identity that later checks use. Owner,
// mode and access list are not judged here but in validateCloneStorage.
std::shared_ptr<ToolGuestCloneDirectoryLease> ToolGuestCloneDirectoryLease::open(const std::filesystem::path& directory,
                                                                                   const VolumeProbe& probe) {
  if (!directory.is_absolute() || directory.extension() == ".bundle")
    throw ToolGuestStorageError("choose the exact dedicated task directory");
  const auto [standardized, refusal] = standardizeChosenDirectory(directory);
  if (refusal == ChosenDirectory::Refusal::symbolicLink) throw ToolGuestStorageError("symbolic-link paths are not accepted");
  if (refusal == ChosenDirectory::Refusal::notADirectory) throw ToolGuestStorageError("the selected item is not a real directory");

  std::shared_ptr<ToolGuestCloneDirectoryLease> lease(new ToolGuestCloneDirectoryLease());
  lease->probe_ = probe;
  lease->descriptor_ = posix::UniqueFd(::open(standardized.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lease->descriptor_.get() < 0) throw ToolGuestStorageError("the directory could not be opened safely");
  // Volume facts come from the open descriptor, never from the path.
  const VolumeFacts volume = probe(lease->descriptor_.get());
  if (!volume.local || !volume.internal || volume.removable || volume.ejectable || volume.readOnly ||
      !volume.supportsClones)
    throw ToolGuestStorageError("the directory must be writable internal clone-capable storage");
  lease->path_ = standardized;
  const auto identity = identityAt(lease->descriptor_.get(), "");
  if (!identity) throw std::system_error(EIO, std::generic_category());
  // Baseline for both bound checks; it isn't refreshed later, so the exact check stops passing
  // once entries are added or removed.
  lease->identity_ = *identity;
  if (!S_ISDIR(identity->mode)) throw ToolGuestStorageError("the selected item is not a directory");
  // The namespace is spelled out because the member function of the same name would otherwise hide
  // the free one.
  lease->hasExtendedACL_ = tolvane::hasExtendedACL(lease->descriptor_.get());
  // Confirms that the path still leads to the opened directory after the checks above.
  lease->assertStillBound();
  return lease;
}

// A failed read throws, so a caller that expects an empty directory can't mistake the failure for
// one.
std::vector<std::string> ToolGuestCloneDirectoryLease::entryNames(std::size_t maximumCount) const {
  auto listing = listDirectory(descriptor_.get(), maximumCount);
  if (!listing.listed) throw std::system_error(EIO, std::generic_category());
  if (listing.tooMany) throw ToolGuestStorageError("runtime storage contains too many recovery entries");
  return std::move(listing.names);
}

void ToolGuestCloneDirectoryLease::assertLocalWritable() const {
  try {
    SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(descriptor_.get(), true);
  } catch (const std::exception&) {
    // The policy's own sentence is for customer data in general; here the
    // owner learns where task storage must live.
    throw ToolGuestStorageError("task storage must remain on the internal SSD");
  }
  // The probe runs again because a volume can be remounted read-only after the lease was opened.
  const VolumeFacts volume = probe_(descriptor_.get());
  if (!volume.local || volume.readOnly || !volume.supportsClones)
    throw ToolGuestStorageError("task storage must be a writable local APFS filesystem");
}

// Valid only while nobody adds or removes entries, since that changes the directory's times.
// Checking both descriptor and path notices a directory that was moved away or replaced.
void ToolGuestCloneDirectoryLease::assertStillBound() const {
  const auto held = identityAt(descriptor_.get(), "");
  const auto named = identityAt(AT_FDCWD, path_.c_str());
  if (!held || !named || *held != identity_ || *named != identity_)
    throw ToolGuestStorageError("the directory changed during validation");
}

void ToolGuestCloneDirectoryLease::assertStillBoundAfterMutation() const {
  assertLocalWritable();
  const auto held = identityAt(descriptor_.get(), "");
  const auto named = identityAt(AT_FDCWD, path_.c_str());
  if (!held || !named || !sameDirectoryAfterMutation(*held, identity_) || !sameDirectoryAfterMutation(*named, identity_))
    throw ToolGuestStorageError("the directory changed during clone lifecycle");
}

// Counts blocks available to ordinary users: 1000 blocks of 4096 bytes give 4,096,000. A product
// too large for 64 bits is refused like a shortage. The message rounds the requirement down to
// whole GiB.
void ToolGuestCloneDirectoryLease::assertMinimumFreeBytes(std::uint64_t bytes) const {
  struct statfs fs {};
  if (::fstatfs(descriptor_.get(), &fs) != 0) throw std::system_error(EIO, std::generic_category());
  std::uint64_t free = 0;
  const bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(fs.f_bavail),
                                               static_cast<std::uint64_t>(fs.f_bsize), &free);
  if (overflow || free < bytes)
    throw ToolGuestStorageError("at least " + std::to_string(bytes >> 30) + " GiB of free task storage is required");
}

// A symbolic link fails even when it points to a directory, because the entry itself is examined.
void ToolGuestCloneDirectoryLease::assertTopLevelEntriesAreDirectories(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    const auto id = identityAt(descriptor_.get(), name.c_str());
    if (!id || !S_ISDIR(id->mode)) throw ToolGuestStorageError("a managed recovery entry is not a real directory");
  }
}

// Takes two locks without waiting. flock belongs to the open file description, so a second request
// through this same descriptor would succeed; the in-process lock is what keeps other holders of
// the lease out. The lease must outlive this object, which stores only a reference.
ToolGuestCloneDirectoryLease::ExclusiveLock::ExclusiveLock(ToolGuestCloneDirectoryLease& lease) : lease_(lease) {
  if (!lease_.inProcessLock_.try_lock()) throw ToolGuestStorageError(kBusy);
  try {
    lease_.assertStillBoundAfterMutation();
  } catch (...) {
    // The destructor doesn't run when a constructor throws, so each failure path has to release
    // the in-process lock itself.
    lease_.inProcessLock_.unlock();
    throw;
  }
  if (::flock(lease_.descriptor_.get(), LOCK_EX | LOCK_NB) != 0) {
    lease_.inProcessLock_.unlock();
    throw ToolGuestStorageError(kBusy);
  }
}

ToolGuestCloneDirectoryLease::ExclusiveLock::~ExclusiveLock() {
  ::flock(lease_.descriptor_.get(), LOCK_UN);
  // Released last: if it went first, another thread could take flock on the same descriptor and
  // the LOCK_UN above would then drop that thread's lock.
  lease_.inProcessLock_.unlock();
}

// Without allowRuntimeRecoveryEntries the directory must be empty; with it, up to 32 directories
// with managed names may remain for the clean-up to handle.
ToolGuestValidatedPair validateCloneStorage(const std::filesystem::path& base, const std::filesystem::path& directory,
                                            bool allowRuntimeRecoveryEntries, const VolumeProbe& probe) {
  auto bundle = std::make_shared<ToolGuestValidatedBundle>(openValidatedBundle(base, probe));
  auto lease = ToolGuestCloneDirectoryLease::open(directory, probe);
  const auto& root = bundle->components->rootIdentity();
  // File clones share blocks within one filesystem and can't cross devices. This also makes the
  // inode comparison below meaningful.
  if (lease->identity().device != root.device)
    throw ToolGuestStorageError("task storage must be on the same mounted APFS volume as the base");
  lease->assertLocalWritable();
  if (lease->identity().owner != ::getuid())
    throw ToolGuestStorageError("the directory is not owned by the current provider account");
  if ((lease->identity().mode & 0777) != 0700) throw ToolGuestStorageError("the directory mode must be exactly 0700");
  if (lease->hasExtendedACL()) throw ToolGuestStorageError("the directory has an extended access-control list");
  if (lease->identity().inode == root.inode)
    throw ToolGuestStorageError("the writable directory cannot be the immutable base bundle");
  const auto& bundlePath = bundle->components->bundlePath();
  // Tested in both directions, so that neither tree can hold the other.
  if (isAncestor(bundlePath, lease->path()) || isAncestor(lease->path(), bundlePath))
    throw ToolGuestStorageError("the writable directory cannot contain or be inside the immutable base");
  const auto names = lease->entryNames(kMaxRecoveryEntries);
  if (!allowRuntimeRecoveryEntries) {
    if (!names.empty()) throw ToolGuestStorageError("choose a dedicated empty directory");
  } else {
    for (const auto& name : names)
      if (!isManagedCloneName(name))
        throw ToolGuestStorageError("runtime storage contains an entry outside the managed recovery namespace");
    lease->assertTopLevelEntriesAreDirectories(names);
  }
  bundle->components->assertStillBound();
  // Exact checks still fit here, since nothing above writes to the directory; they catch changes
  // made by others during validation.
  lease->assertStillBound();
  return {std::move(bundle), std::move(lease)};
}

}  // namespace tolvane
