/*
 * Clears leftover clones from the task directory in three passes over the whole set. admit turns
 * each directory name into a Candidate that keeps the root and its components open and records
 * their identities; assertStillBound compares descriptors, names and records once more; remove
 * then deletes one candidate at a time. The first two passes finish before anything is unlinked,
 * so one clone that fails them stops the deletion of the others too. Later steps rely on the
 * descriptors and identities that admit stored.
 */
#include "app/Execution/tool_guest_clone_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "app/Execution/tool_guest_disposable_clone.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

// A 33rd entry fails the whole clean-up. validateCloneStorage applies the same limit from its own
// constant, so raise or lower both together.
constexpr std::size_t kMaxRecoveryEntries = 32;
constexpr double kMaxGraceSeconds = 86'400;
// isManagedCloneName spells the same two suffixes as literals; a name it accepts must also match
// one of these, or admit throws.
constexpr std::string_view kReady = ".ready";
constexpr std::string_view kPartial = ".partial";

// Leaves out times, sizes and link counts, because removing children or renaming the root changes
// such fields while the directory stays the same one.
bool sameRoot(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.owner == b.owner && a.mode == b.mode && a.flags == b.flags;
}

// Near 1.7e9 seconds a double resolves about 0.24 microseconds, so nanoseconds are rounded; that
// is ample for a grace period.
double seconds(std::int64_t whole, std::int64_t nanoseconds) {
  return static_cast<double>(whole) + static_cast<double>(nanoseconds) / 1e9;
}

// The newer stamp counts: modified at 100 s and changed at 250.5 s gives 250.5, so an old
// modification time alone doesn't make an entry stale.
double latestChange(const FileIdentity& id) {
  return std::max(seconds(id.modifiedSeconds, id.modifiedNanoseconds), seconds(id.changedSeconds, id.changedNanoseconds));
}

// A failed listing throws instead of returning an empty vector, since remove takes an empty result
// as proof that the root holds nothing.
std::vector<std::string> directoryEntryNames(int directory, std::size_t maximumCount) {
  auto listing = listDirectory(directory, maximumCount);
  if (!listing.listed) throw ToolGuestCloneError("a recovery directory could not be enumerated safely");
  if (listing.tooMany) throw ToolGuestCloneError("a recovery directory contains too many entries");
  return std::move(listing.names);
}

bool isAllowedComponent(const std::string& name) {
  const auto& names = ToolGuestBundleLease::kRequiredFileNames;
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One admitted stale clone; releasing it closes what it holds.
struct Candidate {
  // Follows the rename in remove, so that it names the directory as it is now called.
  std::string leafName;
  bool ready = false;
  FileIdentity rootIdentity;
  posix::UniqueFd root;
  // Shares its keys with identities. While a descriptor is open its inode number can't be reused,
  // so a later match means the same file.
  std::map<std::string, posix::UniqueFd> descriptors;
  std::map<std::string, FileIdentity> identities;
  bool removed = false;
};

// Opens one clone and checks it against the base, throwing at the first mismatch. A throw destroys
// the half-filled candidate and with it the descriptors gathered so far.
std::unique_ptr<Candidate> admit(const std::string& name, const ToolGuestBundleLease& base,
                                 ToolGuestCloneDirectoryLease& tasks, double now, double grace) {
  auto candidate = std::make_unique<Candidate>();
  candidate->leafName = name;
  if (hasValidCloneToken(name, kPartial))
    candidate->ready = false;
  else if (hasValidCloneToken(name, kReady))
    candidate->ready = true;
  else
    throw ToolGuestCloneError("the recovery clone name is invalid");
  std::optional<FileIdentity> opened, path;
  tasks.withDescriptor([&](int directory) {
    // Opened first and looked up by name afterwards, so equal identities show that the name still
    // leads to the opened directory.
    candidate->root = posix::UniqueFd(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (candidate->root.get() < 0) throw ToolGuestCloneError("a recovery clone root could not be opened safely");
    opened = identityAt(candidate->root.get(), "");
    path = identityAt(directory, name.c_str());
  });
  if (!opened || !path) throw ToolGuestCloneError("the recovery clone root changed during admission");
  if (*opened != *path || !S_ISDIR(opened->mode) || opened->device != base.rootIdentity().device ||
      opened->owner != ::getuid() || (opened->mode & 0777) != 0700 || opened->flags != 0 ||
      hasExtendedACL(candidate->root.get()))
    throw ToolGuestCloneError("the recovery clone root violates the private-storage policy");
  const auto names = directoryEntryNames(candidate->root.get(), ToolGuestBundleLease::kRequiredFileNames.size());
  if (!std::all_of(names.begin(), names.end(), isAllowedComponent))
    throw ToolGuestCloneError("a recovery clone contains an unknown entry");
  // Directory names are unique and each was found in the required list, so an equal count proves
  // the set complete. A partial clone may hold any subset, even none.
  if (candidate->ready && names.size() != ToolGuestBundleLease::kRequiredFileNames.size())
    throw ToolGuestCloneError("a ready clone is incomplete and cannot be resumed");
  // Starting from the root's own time puts an empty partial clone under the grace period as well.
  double latest = latestChange(*opened);
  for (const auto& component : names) {
    // Looked at before opening, because opening a pipe or device can have effects of its own.
    // O_NONBLOCK below keeps the open from hanging if a pipe takes the name in between.
    const auto preflight = identityAt(candidate->root.get(), component.c_str());
    if (!preflight || !S_ISREG(preflight->mode))
      throw ToolGuestCloneError("a recovery clone component is not a regular file");
    posix::UniqueFd fd(::openat(candidate->root.get(), component.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw ToolGuestCloneError("a recovery clone component could not be opened safely");
    // fd is moved into the map on the next line; the number stays valid because the map now owns
    // the descriptor.
    const int raw = fd.get();
    candidate->descriptors.emplace(component, std::move(fd));
    const auto held = identityAt(raw, "");
    const auto named = identityAt(candidate->root.get(), component.c_str());
    if (!held || !named) throw ToolGuestCloneError("a recovery clone component changed during admission");
    const auto& original = base.identity(component);
    const auto permissions = held->mode & 0777;
    // A partial clone may still carry the base file's mode, say 0644, where a ready one must have
    // reached 0600.
    const bool modeAllowed = permissions == 0600 || (!candidate->ready && permissions == (original.mode & 0777));
    // A hard link to the base file shares its inode and has a link count above one, so it is
    // refused here. Inode numbers can be compared because the root was already required to be on
    // the base's device.
    if (*held != *preflight || *held != *named || !S_ISREG(held->mode) || held->device != opened->device ||
        held->owner != ::getuid() || held->linkCount != 1 || held->inode == original.inode ||
        held->size != original.size || !modeAllowed || held->flags != 0 || hasExtendedACL(raw))
      throw ToolGuestCloneError(component + " is not a recognized disposable clone component");
    candidate->identities.emplace(component, *held);
    latest = std::max(latest, latestChange(*held));
  }
  // With now at 10000 and a grace of 600 the limit is 9400: a latest change at 9400 passes, one at
  // 9401 is refused.
  if (!std::isfinite(latest) || latest > now - grace)
    throw ToolGuestCloneError("a managed clone is still inside the restart cleanup grace period");
  candidate->rootIdentity = *opened;
  return candidate;
}

// Compares full identities, times included, since nothing in the clone should have changed since
// admission. It runs for the whole set before the first removal and again at the start of each
// remove.
void assertStillBound(const Candidate& candidate, ToolGuestCloneDirectoryLease& tasks) {
  if (candidate.removed || candidate.root.get() < 0) throw ToolGuestCloneError("the recovery candidate was already removed");
  // Earlier removals alter the task directory's own times, so the exact assertStillBound of the
  // lease would fail here from the second removal on.
  tasks.assertStillBoundAfterMutation();
  const auto opened = identityAt(candidate.root.get(), "");
  if (!opened || *opened != candidate.rootIdentity) throw ToolGuestCloneError("the open recovery clone root changed");
  const auto path = tasks.withDescriptor([&](int directory) { return identityAt(directory, candidate.leafName.c_str()); });
  if (!path || *path != candidate.rootIdentity) throw ToolGuestCloneError("the recovery clone root path changed");
  const auto names = directoryEntryNames(candidate.root.get(), ToolGuestBundleLease::kRequiredFileNames.size());
  std::vector<std::string> recorded;
  for (const auto& [name, identity] : candidate.identities) recorded.push_back(name);
  // Vector comparison depends on order: recorded is in the map's sorted order, so the listing has
  // to arrive sorted too.
  if (names != recorded) throw ToolGuestCloneError("the recovery clone child set changed after preflight");
  for (const auto& [name, fd] : candidate.descriptors) {
    const auto identity = candidate.identities.find(name);
    if (identity == candidate.identities.end()) throw ToolGuestCloneError("a recovery component identity is missing");
    const auto held = identityAt(fd.get(), "");
    const auto named = identityAt(candidate.root.get(), name.c_str());
    if (!held || !named || *held != identity->second || *named != identity->second)
      throw ToolGuestCloneError(name + " changed after recovery preflight");
  }
}

void remove(Candidate& candidate, ToolGuestCloneDirectoryLease& tasks) {
  assertStillBound(candidate, tasks);
  // A ready clone first takes its partial name, so a removal cut short
  // leaves a clone that the next clean-up admits and finishes.
  if (candidate.ready) {
    // Keeps prefix and token and swaps only the ending. RENAME_NOREPLACE makes the rename fail if
    // a partial clone with that token already exists.
    const std::string partial =
        candidate.leafName.substr(0, candidate.leafName.size() - kReady.size()) + std::string(kPartial);
    tasks.withDescriptor([&](int directory) {
      const auto named = identityAt(directory, candidate.leafName.c_str());
      if (!named || !sameRoot(*named, candidate.rootIdentity) ||
          ::renameat2(directory, candidate.leafName.c_str(), directory, partial.c_str(), RENAME_NOREPLACE) != 0)
        throw ToolGuestCloneError("refused to remove a changed recovery clone root");
    });
    // Must follow the rename at once, because the final lookup and the directory removal go by
    // leafName.
    candidate.leafName = partial;
    candidate.ready = false;
    reachedToolGuestLifecycleStep("recovery-renamed-partial");
  }
  // Each name is compared with its record right before its unlink, so a file swapped in during the
  // loop stops the removal.
  for (const auto& [name, identity] : candidate.identities) {
    const auto named = identityAt(candidate.root.get(), name.c_str());
    if (!named || *named != identity || ::unlinkat(candidate.root.get(), name.c_str(), 0) != 0)
      throw ToolGuestCloneError("refused to remove changed recovery component " + name);
    reachedToolGuestLifecycleStep("recovery-component-removed:" + name);
  }
  // The space of an unlinked file is freed only once its last descriptor closes.
  candidate.descriptors.clear();
  candidate.identities.clear();
  // One leftover entry gives the error below; two or more already throw inside the listing.
  if (!directoryEntryNames(candidate.root.get(), 1).empty())
    throw ToolGuestCloneError("refused to remove a recovery clone containing an unknown entry");
  tasks.withDescriptor([&](int directory) {
    const auto named = identityAt(directory, candidate.leafName.c_str());
    if (!named || !sameRoot(*named, candidate.rootIdentity))
      throw ToolGuestCloneError("refused to remove a changed recovery clone root");
    candidate.root.reset();
    // AT_REMOVEDIR fails on a directory that isn't empty, so an entry added after the listing is
    // not deleted along with the root.
    if (::unlinkat(directory, candidate.leafName.c_str(), AT_REMOVEDIR) != 0)
      throw ToolGuestCloneError("the stale recovery clone root could not be removed");
  });
  reachedToolGuestLifecycleStep("recovery-clone-removed");
  candidate.removed = true;
}

}  // namespace

void reapStaleManagedClones(const ToolGuestBundleLease& base, ToolGuestCloneDirectoryLease& tasks,
                            ToolGuestRecoveryTime now, ToolGuestRecoverySpan grace) {
  // File times are compared as seconds since 1970.
  const double nowSeconds = now.time_since_epoch().count();
  const double graceSeconds = grace.count();
  // NaN fails isfinite, which matters because it would slip through both range comparisons.
  // Negative zero is accepted, and 86400 is the largest grace allowed.
  if (!std::isfinite(nowSeconds) || !std::isfinite(graceSeconds) || graceSeconds < 0 || graceSeconds > kMaxGraceSeconds)
    throw ToolGuestCloneError("the recovery clock or grace period is invalid");
  const auto names = tasks.entryNames(kMaxRecoveryEntries);
  // Names are judged as a set before the first clone is opened, so one stray file ends the
  // clean-up early.
  for (const auto& name : names)
    if (!isManagedCloneName(name)) throw ToolGuestCloneError("runtime storage contains an unmanaged recovery entry");
  std::vector<std::unique_ptr<Candidate>> candidates;
  for (const auto& name : names) candidates.push_back(admit(name, base, tasks, nowSeconds, graceSeconds));
  for (const auto& candidate : candidates) assertStillBound(*candidate, tasks);
  for (const auto& candidate : candidates) remove(*candidate, tasks);
  if (!tasks.entryNames(1).empty()) throw ToolGuestCloneError("runtime storage changed during restart cleanup");
  tasks.assertStillBoundAfterMutation();
}

}  // namespace tolvane
