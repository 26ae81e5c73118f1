/*
 * Opens a guest bundle directory and its component files, keeps them open, and decides whether the
 * bundle meets the rules for use. openValidatedBundle checks the path, lets the lease take
 * descriptors and record identities, then tests volume, owner, mode, entry list, sizes and install
 * record in turn. The recorded identities are the shared state: assertStillBound compares them
 * with the disk when open ends and again when validation ends. Later reads and clones go through
 * the held descriptors, so a path swapped afterwards does not lead them to other files.
 */
#include "app/Execution/tool_guest_bundle_lease.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "app/Execution/tool_guest_lifecycle_steps.h"
#include "platform/storage/block_device_facts.h"

namespace tolvane {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

struct SizeRange {
  std::string_view name;
  std::uint64_t minimum;
  std::uint64_t maximum;
};
// Both bounds are inclusive, and a minimum of 1 refuses empty files. Disk.img must have at least
// 103079215104 bytes (96 GiB), so 512 bytes less is refused. Names must match kRequiredFileNames,
// or identity throws.
constexpr SizeRange kRanges[] = {
    {"HardwareModel", 1, kMiB},
    {"MachineIdentifier", 1, 16 * 1024},
    {"AuxiliaryStorage", 1, 128 * kMiB},
    {"Disk.img", 96 * kGiB, 512 * kGiB},
    {"InstallRecord.json", 1, 64 * 1024},
};

// A code of 0 would read as success, so codes that are not positive become EIO; this covers a call
// in hasExtendedACL that fails without setting errno.
std::system_error posixError(int code) {
  return std::system_error(code > 0 ? code : EIO, std::generic_category());
}

// Access time is not copied, so the lease's own reads do not make two snapshots differ.
FileIdentity identityOf(const struct statx& s) {
  FileIdentity id;
  // Major goes in the upper 32 bits and minor in the lower, so two pairs cannot collide: device
  // 8:1 becomes 8 * 2^32 + 1 = 34359738369.
  id.device = (static_cast<std::uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
  id.inode = s.stx_ino;
  id.size = s.stx_size;
  id.linkCount = s.stx_nlink;
  id.owner = s.stx_uid;
  id.mode = s.stx_mode;
  id.modifiedSeconds = s.stx_mtime.tv_sec;
  id.modifiedNanoseconds = s.stx_mtime.tv_nsec;
  id.changedSeconds = s.stx_ctime.tv_sec;
  id.changedNanoseconds = s.stx_ctime.tv_nsec;
  // Only the flags that change what may be done to the file.
  id.flags = s.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
  return id;
}

// Takes ownership of acl and frees it; null counts as no ACL. With anyEntry a single entry is
// enough, which suits a default ACL. Otherwise acl_equiv_mode returns 1 when the entries say more
// than the mode bits can.
bool aclIsExtended(acl_t acl, bool anyEntry) {
  if (acl == nullptr) return false;
  acl_entry_t entry;
  const bool extended = anyEntry ? acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) == 1 : acl_equiv_mode(acl, nullptr) == 1;
  acl_free(acl);
  return extended;
}

bool unsupported(int code) { return code == ENOTSUP || code == ENOENT || code == ENODATA; }

}  // namespace

std::optional<FileIdentity> identityAt(int directory, const char* path) {
  struct statx s {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(directory, path, flags, STATX_BASIC_STATS, &s) != 0) return std::nullopt;
  return identityOf(s);
}

bool hasExtendedACL(int descriptor) {
  errno = 0;
  acl_t access = acl_get_fd(descriptor);
  if (access == nullptr && !unsupported(errno)) throw posixError(errno);
  if (aclIsExtended(access, false)) return true;
  struct stat s {};
  if (::fstat(descriptor, &s) != 0) throw posixError(EIO);
  if (!S_ISDIR(s.st_mode)) return false;
  // A default ACL hands extra rights to everything created inside.
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  // acl_get_fd reads the access ACL alone, so the default ACL is asked for by a path that leads
  // back to the same open object.
  errno = 0;
  acl_t inherited = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
  if (inherited == nullptr && !unsupported(errno)) throw posixError(errno);
  return aclIsExtended(inherited, true);
}

ChosenDirectory standardizeChosenDirectory(const std::filesystem::path& path) {
  ChosenDirectory chosen{path.lexically_normal()};
  std::error_code error;
  // A resolved path that differs is taken as a link on the way. weakly_canonical accepts a missing
  // tail, so a path that does not exist passes here and is refused below as notADirectory.
  const auto resolved = std::filesystem::weakly_canonical(chosen.standardized, error);
  if (error || resolved != chosen.standardized) {
    chosen.refusal = ChosenDirectory::Refusal::symbolicLink;
    return chosen;
  }
  const auto identity = identityAt(AT_FDCWD, chosen.standardized.c_str());
  if (!identity || !S_ISDIR(identity->mode)) chosen.refusal = ChosenDirectory::Refusal::notADirectory;
  return chosen;
}

bool readExactly(int descriptor, std::vector<std::uint8_t>& bytes) {
  std::size_t filled = 0;
  // pread may return fewer bytes than asked: of 36 wanted, 20 may come first, then 16 are read at
  // offset 20. An empty vector succeeds without a read.
  while (filled < bytes.size()) {
    const ssize_t n = ::pread(descriptor, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

DirectoryListing listDirectory(int directory, std::size_t maximumCount) {
  DirectoryListing listing;
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return listing;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return listing;
  }
  listing.listed = true;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested before adding: with a limit of 2 and 3 entries, two names are kept and the third sets
    // tooMany. Which two depends on readdir's order.
    if (listing.names.size() == maximumCount) {
      listing.tooMany = true;
      break;
    }
    listing.names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

namespace {

// Whether the file system of `directory` makes copy-on-write clones. Its
// type alone does not tell: XFS may be made without reflink. So one byte in
// an unnamed file is cloned into another; nothing stays behind either way.
// Nothing when no trial file can be made here (a directory the owner keeps
// unwritable): the task directory, which is probed too, then decides.
std::optional<bool> clonesWorkIn(int directory) {
  const posix::UniqueFd source(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (source.get() < 0) return std::nullopt;
  const char byte = 0;
  if (::pwrite(source.get(), &byte, 1, 0) != 1) return std::nullopt;
  const posix::UniqueFd target(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (target.get() < 0) return std::nullopt;
  return ::ioctl(target.get(), FICLONE, source.get()) == 0;
}

}  // namespace

VolumeFacts probeVolume(int directory) {
  struct statfs fs {};
  struct statvfs vfs {};
  if (::fstatfs(directory, &fs) != 0 || ::fstatvfs(directory, &vfs) != 0) throw posixError(errno);
  VolumeFacts facts;
  const auto type = static_cast<unsigned long>(fs.f_type);
  constexpr unsigned long kRemote[] = {NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, 0xFF534D42ul /* cifs */,
                                       0xFE534D42ul /* smb2 */, 0x65735546ul /* fuse */, CODA_SUPER_MAGIC,
                                       AFS_SUPER_MAGIC, 0x01021997ul /* 9p */};
  facts.local = true;
  for (const auto remote : kRemote)
    if (type == remote) facts.local = false;
  facts.readOnly = (vfs.f_flag & ST_RDONLY) != 0;
  // The order matters: on other file-system types and on read-only volumes the answer is false and
  // no trial files are made.
  facts.supportsClones = (type == BTRFS_SUPER_MAGIC || type == XFS_SUPER_MAGIC) && !facts.readOnly &&
                         clonesWorkIn(directory).value_or(true);
  if (const auto device = probeBlockDeviceFactsOf(directory)) {
    facts.internal = device->internal;
    facts.removable = device->removable;
    // Linux has no separate eject flag: media that can be taken out, or a
    // disk on a hot-plug bus, can leave while a clone is in use.
    facts.ejectable = device->removable || !device->internal;
  }
  return facts;
}

std::unique_ptr<ToolGuestBundleLease> ToolGuestBundleLease::open(const std::filesystem::path& bundle) {
  std::unique_ptr<ToolGuestBundleLease> lease(new ToolGuestBundleLease(bundle));
  lease->root_ = posix::UniqueFd(::open(bundle.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (lease->root_.get() < 0) throw ToolGuestBundleError("the bundle directory could not be opened safely");
  const auto root = identityAt(lease->root_.get(), "");
  if (!root) throw posixError(EIO);
  lease->rootIdentity_ = *root;
  if (!S_ISDIR(root->mode)) throw ToolGuestBundleError("the selected item is not a real directory");
  if (hasExtendedACL(lease->root_.get()))
    throw ToolGuestBundleError("the bundle directory has an extended access-control list");
  for (const auto name : kRequiredFileNames) {
    const std::string file(name);
    // O_NOFOLLOW makes a symbolic link under this name fail to open, and O_NONBLOCK keeps a FIFO
    // from blocking until a writer comes. A directory still opens here; openValidatedBundle
    // refuses it later by its mode.
    posix::UniqueFd fd(::openat(lease->root_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw ToolGuestBundleError(file + " could not be opened safely");
    const auto id = identityAt(fd.get(), "");
    if (!id) throw posixError(EIO);
    if (hasExtendedACL(fd.get())) throw ToolGuestBundleError(file + " has an extended access-control list");
    lease->descriptors_.emplace(file, std::move(fd));
    lease->identities_.emplace(file, *id);
  }
  // The opens happened one after another, so this confirms that path, names and descriptors agree
  // once all are held.
  lease->assertStillBound();
  return lease;
}

// Throws at the first difference, so the order decides the message: a file renamed into the bundle
// alters the directory's times and is reported as a changed path, while an append alters just the
// component.
void ToolGuestBundleLease::assertStillBound() const {
  const auto path = identityAt(AT_FDCWD, bundle_.c_str());
  if (!path || *path != rootIdentity_) throw ToolGuestBundleError("the bundle path changed during validation");
  const auto root = identityAt(root_.get(), "");
  if (!root || *root != rootIdentity_) throw ToolGuestBundleError("the bundle directory changed during validation");
  for (const auto name : kRequiredFileNames) {
    const auto fd = descriptors_.find(name);
    const auto recorded = identities_.find(name);
    if (fd == descriptors_.end() || recorded == identities_.end())
      throw ToolGuestBundleError("a required VM component was not held open");
    // Both views are needed. The descriptor shows edits to the held file, and the name shows
    // whether another file has taken its place.
    const auto held = identityAt(fd->second.get(), "");
    const auto named = identityAt(root_.get(), fd->first.c_str());
    if (!held || !named || *held != recorded->second || *named != recorded->second)
      throw ToolGuestBundleError(fd->first + " changed during validation");
  }
}

std::vector<std::uint8_t> ToolGuestBundleLease::readData(std::string_view name, std::size_t maximumBytes) const {
  const auto fd = descriptors_.find(name);
  const auto recorded = identities_.find(name);
  if (fd == descriptors_.end() || recorded == identities_.end() || recorded->second.size > maximumBytes)
    throw ToolGuestBundleError(std::string(name) + " is too large to read");
  // The buffer has the recorded size, so a file that shrank ends early and throws, while added
  // bytes are not read and come to light in assertStillBound.
  std::vector<std::uint8_t> bytes(recorded->second.size);
  if (!readExactly(fd->second.get(), bytes)) throw ToolGuestBundleError(std::string(name) + " changed while it was read");
  return bytes;
}

int ToolGuestBundleLease::descriptor(std::string_view name) const {
  const auto fd = descriptors_.find(name);
  if (fd == descriptors_.end()) throw ToolGuestBundleError("a required VM component was not held open");
  return fd->second.get();
}

// /dev/fd/N is resolved in the process that opens it, so a child process must inherit the
// descriptor under the same number.
std::string ToolGuestBundleLease::descriptorPath(std::string_view name) const {
  return "/dev/fd/" + std::to_string(descriptor(name));
}

const FileIdentity& ToolGuestBundleLease::identity(std::string_view name) const {
  const auto recorded = identities_.find(name);
  if (recorded == identities_.end()) throw ToolGuestBundleError("unexpected VM component");
  return recorded->second;
}

void ToolGuestBundleLease::cloneComponent(std::string_view name, int directory) const {
  const auto fd = descriptors_.find(name);
  if (fd == descriptors_.end()) throw ToolGuestBundleError("unexpected VM component");
  posix::UniqueFd clone(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (clone.get() < 0) throw posixError(errno);
  // FICLONE shares the blocks of the whole file and needs source and target on the same file
  // system; otherwise it fails and the unnamed file goes away when closed.
  if (::ioctl(clone.get(), FICLONE, fd->second.get()) != 0) throw posixError(errno);
  reachedToolGuestLifecycleStep("component-copied:" + fd->first);
  const std::string unnamed = "/proc/self/fd/" + std::to_string(clone.get());
  // AT_SYMLINK_FOLLOW makes linkat follow the /proc entry to the unnamed file instead of linking
  // the entry itself. An existing file of that name is not replaced; the call fails with EEXIST.
  if (::linkat(AT_FDCWD, unnamed.c_str(), directory, fd->first.c_str(), AT_SYMLINK_FOLLOW) != 0) throw posixError(errno);
}

ToolGuestValidatedBundle openValidatedBundle(const std::filesystem::path& bundle, const VolumeProbe& probe) {
  if (!bundle.is_absolute() || bundle.extension() != ".bundle")
    throw ToolGuestBundleError("select the exact .bundle directory");
  const auto [standardized, refusal] = standardizeChosenDirectory(bundle);
  if (refusal == ChosenDirectory::Refusal::symbolicLink) throw ToolGuestBundleError("symbolic-link paths are not accepted");
  if (refusal == ChosenDirectory::Refusal::notADirectory) throw ToolGuestBundleError("the selected item is not a real directory");

  auto lease = ToolGuestBundleLease::open(standardized);
  // Volume facts come from the open directory, never from the path.
  const VolumeFacts volume = probe(lease->rootDescriptor());
  if (volume.readOnly) throw ToolGuestBundleError("the VM volume is read-only");
  if (!volume.local) throw ToolGuestBundleError("the VM bundle must be on local storage");
  if (!volume.supportsClones) throw ToolGuestBundleError("the VM volume cannot create disposable file clones");
  if (lease->rootIdentity().owner != ::geteuid())
    throw ToolGuestBundleError("the bundle is not owned by the current provider account");
  // 077 covers the group and other bits: 0700 gives 0 and passes, 0750 leaves 050 and is refused.
  if ((lease->rootIdentity().mode & 077) != 0)
    throw ToolGuestBundleError("the bundle directory must not be accessible to other local accounts");

  std::size_t entries = 0;
  bool onlyRequired = true;
  // This listing goes by path, not through the lease; the closing assertStillBound compares that
  // path with the recorded directory again.
  for (const auto& entry : std::filesystem::directory_iterator(standardized)) {
    ++entries;
    const auto name = entry.path().filename().string();
    bool known = false;
    for (const auto required : ToolGuestBundleLease::kRequiredFileNames) known = known || name == required;
    onlyRequired = onlyRequired && known;
  }
  // Names in a directory are unique, so five entries that are all known must be the complete set.
  // Hidden files count too.
  if (!onlyRequired || entries != ToolGuestBundleLease::kRequiredFileNames.size())
    throw ToolGuestBundleError("the VM bundle must contain exactly the five reviewed files");

  for (const auto& range : kRanges) {
    const auto& id = lease->identity(range.name);
    const std::string name(range.name);
    if (!S_ISREG(id.mode) || id.size < range.minimum || id.size > range.maximum)
      throw ToolGuestBundleError(name + " is not a bounded regular file");
    // A second hard link would let the file be changed through a name outside the bundle.
    if (id.owner != ::geteuid() || id.linkCount != 1)
      throw ToolGuestBundleError(name + " must be provider-owned and must not be hard-linked");
  }
  const auto bytes = lease->readData("InstallRecord.json", ToolGuestInstallRecord::kMaxBytes);
  auto record = ToolGuestInstallRecord::decodeAndValidate(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), lease->identity("Disk.img").size);
  lease->assertStillBound();
  return {std::move(record), std::move(lease)};
}

}  // namespace tolvane
