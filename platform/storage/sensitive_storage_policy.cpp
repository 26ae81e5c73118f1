/*
 * Decides from an open descriptor whether storage may hold customer data, so the answer concerns
 * the opened object and not whatever a path names later. The directory check resolves the path,
 * opens it, runs the descriptor check and then adds its own conditions, chiefly that the disk is
 * internal. Both draw on the file system's type and flags and on the facts of the block device
 * behind it. A fact that cannot be obtained leads to a refusal, and the first failing check
 * decides which sentence the caller sees.
 */
#include "platform/storage/sensitive_storage_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>

#include "platform/storage/block_device_facts.h"

namespace tolvane {
namespace {

using ValidationError = SensitiveStoragePolicy::ValidationError;

// Closes the descriptor on each way out, including the many throws below. Copying is disabled
// because two owners would close the same number twice; a negative value from a failed open is
// simply held.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool isAllowedType(const std::string& type) {
  if (type == "ext4" || type == "xfs" || type == "btrfs" || type == "f2fs") return true;
#ifdef TOLVANE_TESTING
  // Test builds keep customer data of tests in memory-backed folders.
  if (type == "tmpfs") return true;
#endif
  return false;
}

// Wider than the allowed list: overlay counts as local but is still not allowed to hold customer
// data.
bool isLocalType(const std::string& type) {
  return type == "ext4" || type == "xfs" || type == "btrfs" || type == "f2fs" || type == "tmpfs" ||
         type == "overlay";
}

struct MountFacts {
  std::string type;
  bool readOnly = true;
};

// Two calls are needed: statfs supplies the type magic and statvfs the read-only flag. If either
// fails there is no answer at all, rather than half of one.
std::optional<MountFacts> mountFacts(int fd) {
  struct statfs sfs {};
  struct statvfs svfs {};
  if (::fstatfs(fd, &sfs) != 0 || ::fstatvfs(fd, &svfs) != 0) return std::nullopt;
  return MountFacts{fileSystemTypeName(static_cast<long>(sfs.f_type)), (svfs.f_flag & ST_RDONLY) != 0};
}

// Through the descriptor's own mount: btrfs gives every subvolume an
// anonymous device number that the mount table does not list.
std::optional<BlockDeviceFacts> blockFacts(int descriptor, const std::string& type) {
  auto probed = probeBlockDeviceFactsOf(descriptor);
  if (probed) return probed;
  // Memory-backed folders have no block device, so test builds report them as internal, not
  // removable and encrypted. In other builds isAllowedType refuses tmpfs and this never applies. A
  // replaced probe that answers nothing must stay unanswered, or tests could not simulate an
  // unidentified device.
  if (type == "tmpfs" && isAllowedType(type) && !blockDeviceFactsProbeOverridden()) return BlockDeviceFacts{true, false, true};
  return std::nullopt;
}

}  // namespace

// The base class is initialised before text_, so the full message is built from the text before it
// is moved away. what() carries the prefix, text() only the reason.
SensitiveStoragePolicy::ValidationError::ValidationError(std::string text)
    : DomainError(error_domain::kSensitiveStorage, 0, "Customer task storage is not protected: " + text),
      text_(std::move(text)) {}

void SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(int descriptor, bool requireDirectory) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) throw ValidationError("the opened storage object could not be identified");
  if (requireDirectory && !S_ISDIR(st.st_mode)) throw ValidationError("the opened storage object is not a directory");
  // Without requireDirectory only regular files pass; pipes, sockets and device nodes are refused
  // as well as directories.
  if (!requireDirectory && !S_ISREG(st.st_mode)) {
    throw ValidationError("the opened storage object is not a regular file");
  }
  const auto mount = mountFacts(descriptor);
  if (!mount) throw ValidationError("the opened filesystem could not be verified");
  if (!isAllowedType(mount->type) || mount->readOnly) {
    throw ValidationError("the opened storage object is not on writable local APFS");
  }
  const auto block = blockFacts(descriptor, mount->type);
  if (!block) throw ValidationError("the FileVault Data volume could not be opened");
  if (!block->encrypted) throw ValidationError("the opened storage object is outside the FileVault Data volume");
}

std::filesystem::path SensitiveStoragePolicy::validateCustomerWritableDirectory(const std::filesystem::path& directory) {
  if (directory.empty() || !directory.is_absolute()) throw ValidationError("the path is not a file URL");
  // Throws filesystem_error, not ValidationError, when the path does not exist.
  const std::filesystem::path resolved = std::filesystem::canonical(directory).lexically_normal();

  struct stat link {};
  // Only recorded here and judged after the descriptor checks, whose sentences therefore come
  // first.
  const bool haveLink = ::lstat(resolved.c_str(), &link) == 0;

  // The path has just been resolved, so a link as its last part means it changed in between, and
  // O_NOFOLLOW makes the open fail. O_DIRECTORY does the same for a plain file.
  ScopedFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw ValidationError("the directory could not be opened safely");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ValidationError("the selected path is not an opened directory");
  }
  validateOpenedCustomerWritableDescriptor(fd.get(), true);

  const auto mount = mountFacts(fd.get());
  if (!mount) throw ValidationError("the mounted filesystem could not be verified");
  const auto block = blockFacts(fd.get(), mount->type);
  if (!block) throw ValidationError("the FileVault Data volume could not be identified");

  if (!haveLink || !S_ISDIR(link.st_mode) || S_ISLNK(link.st_mode)) {
    throw ValidationError("the path is not a real directory");
  }
  if (!isLocalType(mount->type)) throw ValidationError("the filesystem is not local");
  // The descriptor check does not look at these two facts, so an encrypted USB disk passes there
  // and is refused here.
  if (!block->internal || block->removable) throw ValidationError("use the computer's internal SSD");
  if (mount->readOnly) throw ValidationError("the filesystem is read-only");
  if (!isAllowedType(mount->type)) throw ValidationError("the internal task filesystem must be APFS");
  if (!block->encrypted) throw ValidationError("use the FileVault-protected startup Data volume");
  return resolved;
}

}  // namespace tolvane
