/*
 * Opens a private directory for one task and works on its files relative to a held descriptor, so
 * a later change of the path does not redirect them. The lease returned by open hands out
 * OpenedFile objects, which share ownership of it and remember the device and inode they were
 * created with. replaceFile builds on both: it writes and syncs a pending file, confirms that the
 * name still leads to that inode, renames it and syncs the directory. Pending files left by an
 * interrupted run are recognised by name and removed later.
 */
#include <dirent.h>
#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Networking/task_scratch.h"
#include "platform/posix/uuid.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {

namespace fs = std::filesystem;
using posix::UniqueFd;
using ValidationError = SensitiveStoragePolicy::ValidationError;

namespace detail {
void createScratchRoot(const fs::path& root);
}

namespace {

[[noreturn]] void fail(int code, const char* what) { posix::throwErrno(code, what); }

// A name passes when the mapping leaves it unchanged: "a/b" becomes "a_b" and is refused. "task"
// is excluded because empty and dot-only names map to it.
bool isAcceptedLeaf(const std::string& name) { return name == TaskScratch::safeLeafName(name) && name != "task"; }

// Reports through an errno, while createFile and createUniqueFile throw ValidationError for the
// same condition.
void requireLeafOrEinval(const std::string& name) {
  if (!isAcceptedLeaf(name)) fail(EINVAL, "the task filename is not a safe leaf");
}

// Recognises the temporaries of replaceFile: 8 characters of prefix plus 36 of UUID, 44 in all.
// Only the character set of the tail is checked, not where the hyphens stand.
bool isPendingName(const std::string& name) {
  static constexpr std::string_view kPrefix = "pending-";
  if (name.size() != kPrefix.size() + 36 || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<TaskScratch::DirectoryLease> TaskScratch::DirectoryLease::open(const std::string& taskId,
                                                                               const fs::path& root) {
  detail::createScratchRoot(root);
  const fs::path validatedRoot = SensitiveStoragePolicy::validateCustomerWritableDirectory(root);

  UniqueFd rootFd(::open(validatedRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd) fail(EIO, "the scratch root could not be opened");
  // The path check and the open are separate steps, so the opened object itself is checked before
  // anything is made in it.
  SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(rootFd.get(), true);

  const std::string leaf = safeLeafName(taskId);
  // An existing entry of any kind passes here, so a task can reopen its directory; the openat
  // below refuses links and non-directories.
  if (::mkdirat(rootFd.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "mkdirat");

  UniqueFd taskFd(::openat(rootFd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!taskFd) throw ValidationError("the task directory could not be opened without following links");
  SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(taskFd.get(), true);
  // The umask can narrow the mode given to mkdirat, and an existing directory keeps its old one,
  // so the mode is set explicitly.
  if (::fchmod(taskFd.get(), 0700) != 0) fail(EACCES, "fchmod");

  return std::shared_ptr<DirectoryLease>(new DirectoryLease(validatedRoot / leaf, std::move(taskFd)));
}

// Unlinks an existing entry first, so the caller gets a new inode and never the old contents. The
// result holds shared_from_this, which keeps the directory descriptor open while the file object
// lives; the lease must therefore be owned by a shared_ptr.
std::shared_ptr<TaskScratch::OpenedFile> TaskScratch::DirectoryLease::createFile(const std::string& name) {
  if (!isAcceptedLeaf(name)) throw ValidationError("the task filename is not a safe leaf");
  if (::unlinkat(descriptor(), name.c_str(), 0) != 0 && errno != ENOENT) fail(errno, "unlinkat");

  // With O_EXCL, an entry that appears after the unlink makes the call fail instead of being
  // opened.
  UniqueFd fd(::openat(descriptor(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw ValidationError("the task file could not be created safely");
  try {
    SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(fd.get(), false);
    if (::fchmod(fd.get(), 0600) != 0) fail(EACCES, "fchmod");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail(EIO, "fstat");
    return std::make_shared<OpenedFile>(url_ / name, std::move(fd), shared_from_this(), name, st.st_dev, st.st_ino);
  } catch (...) {
    fd.reset();
    ::unlinkat(descriptor(), name.c_str(), 0);
    throw;
  }
}

// The hyphen and UUID add 37 characters and safeLeafName cuts at 128, so 91 is the longest usable
// prefix.
std::shared_ptr<TaskScratch::OpenedFile> TaskScratch::DirectoryLease::createUniqueFile(const std::string& prefix) {
  if (!isAcceptedLeaf(prefix)) throw ValidationError("the task filename prefix is not a safe leaf");
  return createFile(prefix + "-" + Uuid::random().lowercase());
}

// Until the rename, `name` keeps its old content, also when beforeRename throws. The callback may
// be empty.
void TaskScratch::DirectoryLease::replaceFile(const std::string& name, std::span<const std::uint8_t> bytes,
                                            const BeforeRename& beforeRename) {
  requireLeafOrEinval(name);
  auto temporary = createUniqueFile("pending");
  try {
    posix::writeAll(temporary->handle(), bytes);
    // The data must be on disk before the rename, or a crash could leave `name` leading to an
    // incomplete file.
    if (::fsync(temporary->handle()) != 0) fail(EIO, "fsync");
    if (beforeRename) beforeRename(temporary->url());
    // The name may have been pointed at another file since it was written;
    // only the file written here may take the place of `name`.
    temporary->assertStillBound();
    if (::renameat(descriptor(), temporary->leafName().c_str(), descriptor(), name.c_str()) != 0) {
      fail(EIO, "renameat");
    }
    // Makes the rename itself durable. If this fails the call throws, although `name` already
    // holds the new file.
    if (::fsync(descriptor()) != 0) fail(EIO, "fsync directory");
  } catch (...) {
    temporary->removeIfStillBound();
    throw;
  }
  // After the rename the pending name is gone, so this only closes the handle.
  temporary->removeIfStillBound();
}

// Only a missing file gives nullopt; a link or another open failure is EIO, and a size above the
// inclusive cap is EFBIG.
std::optional<std::vector<std::uint8_t>> TaskScratch::DirectoryLease::readFile(const std::string& name,
                                                                                std::int64_t maximumBytes) {
  requireLeafOrEinval(name);
  UniqueFd fd(::openat(descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail(EIO, "openat");
  }
  SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(fd.get(), false);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0 || st.st_size > maximumBytes) fail(EFBIG, "file over the cap");

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  // One byte past the cap is requested to notice a file that grew after fstat: with a cap of 4, a
  // fifth byte brings total to 5 and the read is refused.
  const std::int64_t limit = maximumBytes + 1;
  std::int64_t total = 0;
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, limit - total));
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(EIO, "read");
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    total += n;
  }
  if (total > maximumBytes) fail(EFBIG, "file over the cap");
  return bytes;
}

// A missing name counts as success, and the directory is synced in either case.
void TaskScratch::DirectoryLease::removeFile(const std::string& name) {
  requireLeafOrEinval(name);
  if (::unlinkat(descriptor(), name.c_str(), 0) != 0 && errno != ENOENT) fail(EIO, "unlinkat");
  if (::fsync(descriptor()) != 0) fail(EIO, "fsync directory");
}

void TaskScratch::DirectoryLease::renameFile(const std::string& from, const std::string& to) {
  requireLeafOrEinval(from);
  requireLeafOrEinval(to);
  // The existence check and the rename are one step in the kernel, so an existing target gives
  // EEXIST and is not overwritten.
  if (::renameat2(descriptor(), from.c_str(), descriptor(), to.c_str(), RENAME_NOREPLACE) != 0) fail(errno, "renameat2");
  if (::fsync(descriptor()) != 0) fail(EIO, "fsync directory");
}

// Call this only while no replaceFile is running, since its live temporary matches too. Names are
// collected first so that the directory does not change during the listing.
void TaskScratch::DirectoryLease::removeAbandonedReplacements() {
  std::vector<std::string> pending;
  for (const auto& entry : fs::directory_iterator(url_)) {
    const std::string name = entry.path().filename().string();
    if (isPendingName(name)) pending.push_back(name);
  }
  for (const auto& name : pending) removeFile(name);
}

void TaskScratch::DirectoryLease::markExcludedFromBackup() {
  static constexpr char kTag[] =
      "Signature: 8a477f597d28d172789f06886806bc55\n"
      "# This directory holds private working data of Tolvane that backups need not keep.\n";
  UniqueFd fd(::openat(descriptor(), "CACHEDIR.TAG", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return;
    fail(errno, "CACHEDIR.TAG");
  }
  // The size is reduced by one to leave out the terminating null.
  posix::writeAll(fd.get(), {reinterpret_cast<const std::uint8_t*>(kTag), sizeof kTag - 1});
}

TaskScratch::OpenedFile::OpenedFile(fs::path url, UniqueFd handle, std::shared_ptr<DirectoryLease> directory,
                                    std::string leafName, dev_t device, ino_t inode)
    : url_(std::move(url)),
      handle_(std::move(handle)),
      directory_(std::move(directory)),
      leafName_(std::move(leafName)),
      device_(device),
      inode_(inode) {}

// Both the open handle and the name must still lead to the recorded device and inode. A link put
// under the name is examined itself, not its target. The handle must be open.
void TaskScratch::OpenedFile::assertStillBound() const {
  struct stat byHandle {};
  struct stat byName {};
  const bool bound = ::fstat(handle_.get(), &byHandle) == 0 &&
                     ::fstatat(directory_->descriptor(), leafName_.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
                     byHandle.st_dev == device_ && byHandle.st_ino == inode_ && byName.st_dev == device_ &&
                     byName.st_ino == inode_ && S_ISREG(byName.st_mode);
  if (!bound) throw ValidationError("the task file changed while it was open");
  SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(handle_.get(), false);
}

// Repeated calls return before the check, which needs an open handle. When the check throws, the
// file stays open and removeIfStillBound can still clean up.
void TaskScratch::OpenedFile::close() {
  if (closed_) return;
  assertStillBound();
  if (int error = handle_.close(); error != 0) fail(error, "close");
  closed_ = true;
}

// Works after close too, because it compares the name with the recorded numbers. A name that now
// leads to another file is left alone, and nothing is thrown, so error paths can call it.
void TaskScratch::OpenedFile::removeIfStillBound() noexcept {
  if (!closed_) {
    handle_.close();
    closed_ = true;
  }
  struct stat byName {};
  if (::fstatat(directory_->descriptor(), leafName_.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
      byName.st_dev == device_ && byName.st_ino == inode_) {
    ::unlinkat(directory_->descriptor(), leafName_.c_str(), 0);
  }
}

}  // namespace tolvane
