/*
 * Makes, checks, reads and removes one private copy-on-write clone of the base bundle. create()
 * makes a ".partial" directory, clones each required file into it and records an identity for the
 * directory and for each file; later calls compare against these records before they trust or
 * delete anything. Directories are compared loosely, because their times change as entries come
 * and go, while files must match in full. When a check fails during removal, the remaining entries
 * stay on disk for the restart cleanup. The class takes no lock itself; withDisposableClone() runs
 * the whole sequence under the directory's exclusive lock.
 */
#include "app/Execution/tool_guest_disposable_clone.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tolvane {
namespace {

// The same directory entry: its times, size, links and mode bits change as
// the clone is filled, emptied and made private.
bool sameEntry(const FileIdentity& a, const FileIdentity& b) {
  // Of the mode only the file type is compared, so a chmod passes but a file put in place of a
  // directory does not.
  return a.device == b.device && a.inode == b.inode && a.owner == b.owner && (a.mode & S_IFMT) == (b.mode & S_IFMT) &&
         a.flags == b.flags;
}

// A code of zero or less becomes EIO, so the exception never reports "success", for example after
// a short read that left errno untouched.
std::system_error posixError(int code) { return std::system_error(code > 0 ? code : EIO, std::generic_category()); }

// Sixteen random bytes give 32 lower-case digits, high half first: 0x3f becomes "3f". A short read
// counts as failure, so no token is built from unfilled bytes.
std::string drawLeafName() {
  std::uint8_t bytes[16];
  if (::getrandom(bytes, sizeof(bytes), 0) != sizeof(bytes)) throw posixError(errno);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const auto byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return ".tv-tool-clone-v1-" + token + ".partial";
}

// With a limit of zero, a single entry already makes the listing too long. A listing that failed
// counts as not empty, which keeps the directory from being removed.
bool directoryIsEmpty(int directory) {
  const auto listing = listDirectory(directory, 0);
  return listing.listed && !listing.tooMany;
}

// Removes a clone whose creation failed, but only files that can be nothing
// but this service's clones of the base; anything else is left for the
// restart cleanup.
void cleanupCreatedClone(int parent, const std::string& leaf, int root, const FileIdentity& expectedRoot,
                         const ToolGuestBundleLease& base) {
  if (root >= 0) {
    for (const auto name : ToolGuestBundleLease::kRequiredFileNames) {
      const std::string file(name);
      const auto clone = identityAt(root, file.c_str());
      if (!clone) {
        // Creation stops at the first failure, so later components may never have been made. Any
        // other error leaves the entry's state unknown and ends the cleanup.
        if (errno == ENOENT) continue;
        throw posixError(EIO);
      }
      // A full identity may not have been recorded yet, so the file is judged against the base: a
      // regular file of this user, on the same device and of the same size, but with another
      // inode. Mode is left out because the failure may have come before the chmod.
      const auto& original = base.identity(name);
      if (!S_ISREG(clone->mode) || clone->owner != ::getuid() || clone->device != original.device ||
          clone->size != original.size || clone->inode == original.inode ||
          ::unlinkat(root, file.c_str(), 0) != 0)
        throw ToolGuestCloneError("refused unsafe partial-clone cleanup");
    }
  }
  // Reached with the required files gone. The directory goes only if nothing else is in it and its
  // name still leads to the one that was created.
  const auto named = identityAt(parent, leaf.c_str());
  if (root < 0 || !directoryIsEmpty(root) || !named || !sameEntry(*named, expectedRoot) ||
      ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0)
    throw ToolGuestCloneError("partial clone requires crash reaping");
}

}  // namespace

ToolGuestCloneError::ToolGuestCloneError(const std::string& reason)
    : DomainError(std::string(kDomain), 1, std::string(kPrefix) + reason), reason_(reason) {}

// The directory is made and bound first, then each component is cloned, opened, made private and
// recorded. Ownership passes to the caller only after a complete check; a failure inside the try
// block goes through cleanupCreatedClone().
std::unique_ptr<ToolGuestDisposableClone> ToolGuestDisposableClone::create(
    const ToolGuestBundleLease& base, std::shared_ptr<ToolGuestCloneDirectoryLease> parent) {
  const std::string leaf = drawLeafName();
  // A name outside the managed form would make later validation of the task directory refuse it as
  // a foreign entry.
  if (!hasValidCloneToken(leaf, ".partial")) throw ToolGuestCloneError("the service-generated clone identifier is invalid");
  return parent->withDescriptor([&](int directory) -> std::unique_ptr<ToolGuestDisposableClone> {
    // mkdirat fails if the name exists, so an existing directory is never adopted.
    if (::mkdirat(directory, leaf.c_str(), 0700) != 0) throw posixError(errno);
    reachedToolGuestLifecycleStep("clone-root-made");
    const auto created = identityAt(directory, leaf.c_str());
    if (!created) throw ToolGuestCloneError("the created clone root could not be bound");
    std::unique_ptr<ToolGuestDisposableClone> clone(new ToolGuestDisposableClone());
    clone->parent_ = parent;
    clone->leafName_ = leaf;
    clone->root_ = posix::UniqueFd(::openat(directory, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (clone->root_.get() < 0) {
      // Saved at once, because the calls below may overwrite errno. The open error is reported
      // only if the new directory could be removed again.
      const int openError = errno;
      const auto again = identityAt(directory, leaf.c_str());
      if (again && sameEntry(*again, *created) && ::unlinkat(directory, leaf.c_str(), AT_REMOVEDIR) == 0)
        throw posixError(openError);
      throw ToolGuestCloneError("an unopened partial clone requires crash reaping");
    }
    // Starts as the identity seen right after mkdirat, so the cleanup has something to compare
    // with even if the steps before the reassignment fail.
    FileIdentity expected = *created;
    try {
      if (::fchmod(clone->root_.get(), 0700) != 0) throw posixError(EACCES);
      const auto opened = identityAt(clone->root_.get(), "");
      if (!opened) throw posixError(EIO);
      // The device must equal the base's because copy-on-write clones cannot cross file systems.
      // Comparing with the earlier identity proves that the opened directory is the one just made.
      if (!S_ISDIR(opened->mode) || !sameEntry(*opened, *created) ||
          opened->device != base.rootIdentity().device || created->owner != ::getuid() ||
          (created->mode & 0777) != 0700 || created->flags != 0 || hasExtendedACL(clone->root_.get()))
        throw ToolGuestCloneError("the clone root is not a private mutable directory");
      expected = *opened;
      for (const auto name : ToolGuestBundleLease::kRequiredFileNames) {
        const std::string file(name);
        base.cloneComponent(name, clone->root_.get());
        reachedToolGuestLifecycleStep("component-cloned:" + file);
        // Only these two components are opened for writing; the rest are held read-only.
        const bool writable = name == "AuxiliaryStorage" || name == "Disk.img";
        posix::UniqueFd fd(::openat(clone->root_.get(), file.c_str(),
                                    (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) throw posixError(EIO);
        // Taken before the move, which leaves fd empty.
        const int raw = fd.get();
        clone->descriptors_.emplace(file, std::move(fd));
        if (::fchmod(raw, 0600) != 0) throw posixError(EACCES);
        // Read after the chmod, since that changes the mode and change time; an earlier record
        // would fail each later comparison.
        const auto copy = identityAt(raw, "");
        if (!copy) throw posixError(EIO);
        const auto& original = base.identity(name);
        if (!S_ISREG(copy->mode) || copy->device != created->device || copy->inode == original.inode ||
            copy->size != original.size || copy->linkCount != 1 || copy->owner != ::getuid() ||
            (copy->mode & 0777) != 0600 || copy->flags != 0 || hasExtendedACL(raw))
          throw ToolGuestCloneError(file + " is not a private copy-on-write clone");
        clone->identities_.emplace(file, *copy);
      }
      // Confirms that the base did not change while its files were cloned one after another.
      base.assertStillBound();
      clone->rootIdentity_ = expected;
      clone->assertStillBound();
      return clone;
    } catch (...) {
      // The component descriptors are closed first, but the root stays open, as the cleanup works
      // through it.
      clone->descriptors_.clear();
      const int root = clone->root_.get();
      clone->destroyed_ = true;
      // A failed clean-up is the failure reported; else the first one.
      cleanupCreatedClone(directory, leaf, root, expected, base);
      throw;
    }
  });
}

// Deletes nothing on disk: it only closes descriptors. Without a successful destroy(), the
// directory stays behind under its managed name.
ToolGuestDisposableClone::~ToolGuestDisposableClone() = default;

// Checks the root both through the held descriptor and by name, so a renamed or replaced directory
// is noticed. Each component is checked the same two ways, but against its full recorded identity.
void ToolGuestDisposableClone::assertStillBound() const {
  if (destroyed_) throw ToolGuestCloneError("the clone was already destroyed");
  parent_->assertStillBoundAfterMutation();
  const auto opened = identityAt(root_.get(), "");
  if (!opened || !sameEntry(*opened, rootIdentity_)) throw ToolGuestCloneError("the open clone root changed");
  const auto named = parent_->withDescriptor([&](int directory) { return identityAt(directory, leafName_.c_str()); });
  if (!named || !sameEntry(*named, rootIdentity_)) throw ToolGuestCloneError("the clone root path changed");
  for (const auto name : ToolGuestBundleLease::kRequiredFileNames) {
    const auto fd = descriptors_.find(name);
    const auto recorded = identities_.find(name);
    if (fd == descriptors_.end() || recorded == identities_.end())
      throw ToolGuestCloneError("a required clone component is missing");
    const auto held = identityAt(fd->second.get(), "");
    const auto path = identityAt(root_.get(), fd->first.c_str());
    if (!held || !path || *held != recorded->second || *path != recorded->second)
      throw ToolGuestCloneError(fd->first + " changed during clone lifecycle");
  }
}

// The limit is inclusive and tested against the recorded size before memory is allocated. A file
// that can no longer supply that many bytes is refused.
std::vector<std::uint8_t> ToolGuestDisposableClone::readData(std::string_view name, std::size_t maximumBytes) const {
  const auto fd = descriptors_.find(name);
  const auto recorded = identities_.find(name);
  if (destroyed_ || fd == descriptors_.end() || recorded == identities_.end() || recorded->second.size > maximumBytes)
    throw ToolGuestCloneError(std::string(name) + " is too large or unavailable");
  std::vector<std::uint8_t> bytes(recorded->second.size);
  if (!readExactly(fd->second.get(), bytes)) throw ToolGuestCloneError(std::string(name) + " changed while it was read");
  return bytes;
}

// The path is good only while this object holds the descriptor; after destroy() the number may
// belong to another file.
std::string ToolGuestDisposableClone::descriptorPath(std::string_view name) const {
  const auto fd = descriptors_.find(name);
  if (destroyed_ || fd == descriptors_.end()) throw ToolGuestCloneError("unexpected or destroyed VM component");
  return "/dev/fd/" + std::to_string(fd->second.get());
}

// Everything is verified before the first deletion, so one changed component leaves all of them in
// place. destroyed_ is set only at the end. Once the descriptors are closed, a failed call cannot
// be resumed: the next one is refused by assertStillBound(), which no longer finds them.
void ToolGuestDisposableClone::destroy() {
  if (destroyed_) return;
  assertStillBound();
  descriptors_.clear();
  for (const auto name : ToolGuestBundleLease::kRequiredFileNames) {
    const auto recorded = identities_.find(name);
    if (recorded == identities_.end()) throw ToolGuestCloneError("a cleanup identity is missing");
    // Checked again right before each unlink, now by name only, since the descriptors are closed.
    const auto path = identityAt(root_.get(), recorded->first.c_str());
    if (!path || *path != recorded->second || ::unlinkat(root_.get(), recorded->first.c_str(), 0) != 0)
      throw ToolGuestCloneError("refused to remove changed component " + recorded->first);
    reachedToolGuestLifecycleStep("component-removed:" + recorded->first);
  }
  identities_.clear();
  if (!directoryIsEmpty(root_.get())) throw ToolGuestCloneError("refused to remove a clone containing an unknown entry");
  root_.reset();
  parent_->withDescriptor([&](int directory) {
    const auto named = identityAt(directory, leafName_.c_str());
    // The loose comparison is needed here because removing the files changed the directory's
    // times.
    if (!named || !sameEntry(*named, rootIdentity_) || ::unlinkat(directory, leafName_.c_str(), AT_REMOVEDIR) != 0)
      throw ToolGuestCloneError("refused to remove a changed clone root");
  });
  destroyed_ = true;
}

}  // namespace tolvane
