/*
 * Remembers which VM bundle and task directory the user chose, and later turns those saved choices
 * into leases holding an open descriptor. Choosing validates the place, then stores its path with
 * device and inode numbers; making a lease reopens the path, compares those numbers, validates
 * again and checks that validation saw the object being held. The bundle comes first, because
 * choosing a directory needs a usable bundle grant and a directory lease takes the bundle's lease.
 * Each change to the stored choices also renews a generation string under a shared lock.
 */
#include "app/Execution/tool_guest_storage_authorization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/Execution/tool_guest_clone_storage.h"
#include "platform/json/record_mapping.h"
#include "platform/json/strict_json.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

using Place = ToolGuestAuthorizationError::Place;
using Kind = ToolGuestAuthorizationError::Kind;

// The saved form of a grant: where the place was and which object it was,
// so a place moved, deleted or replaced since is recognised as stale.
struct SavedPlace {
  // A path alone would accept a different folder put at the same place; device and inode tell the
  // two apart.
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

constexpr auto mapSavedPlace = [](auto& io, auto& r) {
  io.required("path", r.path);
  io.required("device", r.device);
  io.required("inode", r.inode);
};

defaults::Bytes encodeSavedPlace(const std::filesystem::path& path, const FileIdentity& identity) {
  const auto text = json::dump(record_mapping::encode(SavedPlace{path.string(), identity.device, identity.inode},
                                                      mapSavedPlace));
  return defaults::Bytes(text.begin(), text.end());
}

// Throws json::JsonError for data that is no saved place.
SavedPlace decodeSavedPlace(const defaults::Bytes& data) {
  // The stored bytes are viewed in place, so data must outlive the parse.
  const auto object = json::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // A relative path would depend on the process's working directory, so it is refused below even
  // when the JSON is well formed.
  SavedPlace place = record_mapping::decode<SavedPlace>(object, mapSavedPlace);
  if (!std::filesystem::path(place.path).is_absolute())
    throw json::JsonError(json::JsonError::Kind::outOfRange, "path", "the saved path is not absolute");
  return place;
}

const char* authorizationDescription(Place place, Kind kind) {
  const bool bundle = place == Place::bundle;
  switch (kind) {
    case Kind::missing:
      return bundle ? "Choose the provisioned Tool Executor VM bundle first."
                    : "Choose the dedicated Tool Executor task directory first.";
    case Kind::oversized:
      return bundle ? "The saved VM authorization is malformed." : "The saved task-directory authorization is malformed.";
    case Kind::accessDenied:
      return bundle ? "The system did not grant access to the selected VM bundle."
                    : "The system did not grant write access to the selected task directory.";
    case Kind::stale:
      return bundle ? "The VM bundle moved or changed. Choose it again."
                    : "The task directory moved or changed. Choose it again.";
  }
  // Reached only for a value outside the four kinds handled above.
  return "";
}

// Resolves a saved grant into a held descriptor of the same object, with the
// access the place needs (read for the bundle, write for the directory).
std::pair<std::filesystem::path, posix::UniqueFd> resolveSaved(const ToolGuestStorageSelection& selection,
                                                               std::string_view key, Place place) {
  const auto data = selection.bookmark(key);
  if (!data) throw ToolGuestAuthorizationError(place, Kind::missing);
  // The limit is applied before the bytes are parsed.
  if (data->size() > ToolGuestStorageSelection::kMaxBookmarkBytes)
    throw ToolGuestAuthorizationError(place, Kind::oversized);
  const SavedPlace saved = decodeSavedPlace(*data);
  // O_PATH gives a handle on the directory without needing read permission, which is why access is
  // tested separately below. With O_NOFOLLOW and O_DIRECTORY, a symbolic link as the last path
  // component makes the open fail.
  posix::UniqueFd held(::open(saved.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A deleted place ends here as a system error carrying errno, not as a stale grant.
  if (held.get() < 0) throw std::system_error(errno, std::generic_category(), "the saved place cannot be resolved");
  // Identity is read through the descriptor, so it describes the object being held even if the
  // path is changed meanwhile.
  const auto identity = identityAt(held.get(), "");
  if (!identity || identity->device != saved.device || identity->inode != saved.inode)
    throw ToolGuestAuthorizationError(place, Kind::stale);
  // Search permission is needed for both places; write is added for the task directory only.
  const int access = place == Place::bundle ? R_OK | X_OK : R_OK | W_OK | X_OK;
  // AT_EACCESS tests the effective user and group, where the default would use the real ones.
  if (::faccessat(AT_FDCWD, saved.path.c_str(), access, AT_EACCESS) != 0)
    throw ToolGuestAuthorizationError(place, Kind::accessDenied);
  return {saved.path, std::move(held)};
}

// The validated object must be the one the lease holds.
void expectSameObject(const ToolGuestAccessLease& lease, const FileIdentity& validated, Place place) {
  // Compares through a duplicate, which closes on return and leaves the lease's own descriptor
  // open. An identity that can't be read counts as stale too.
  const auto fd = lease.transferredBookmark();
  const auto held = identityAt(fd.get(), "");
  if (!held || held->device != validated.device || held->inode != validated.inode)
    throw ToolGuestAuthorizationError(place, Kind::stale);
}

}  // namespace

// One mutex serves all selection objects in the process, so separate instances can't interleave a
// change with its generation.
std::mutex& ToolGuestStorageSelection::lock() {
  static std::mutex mutex;
  return mutex;
}

std::string ToolGuestStorageSelection::generation() const {
  std::lock_guard guard(lock());
  // Reads as empty until the first store, remove or reset.
  return settings_.string(kGenerationKey).value_or("");
}

// The caller must already hold lock(); std::mutex is not recursive, so taking it again here would
// deadlock.
void ToolGuestStorageSelection::renewGenerationLocked() {
  settings_.set(kGenerationKey, Uuid::random().uppercase());
}

void ToolGuestStorageSelection::store(defaults::Bytes data, std::string_view key) {
  std::lock_guard guard(lock());
  // Value and generation change under one lock, so a reader of generation() never gets the old
  // string after the new value has been stored and the lock released.
  settings_.set(key, std::move(data));
  renewGenerationLocked();
}

void ToolGuestStorageSelection::remove(std::string_view key) {
  std::lock_guard guard(lock());
  settings_.remove(key);
  renewGenerationLocked();
}

// Both grants go under one lock with a single renewal, where two remove calls would renew twice
// and let a reader in between.
void ToolGuestStorageSelection::resetAuthorizations() {
  std::lock_guard guard(lock());
  settings_.remove(kBundleKey);
  settings_.remove(kDirectoryKey);
  renewGenerationLocked();
}

std::optional<defaults::Bytes> ToolGuestStorageSelection::bookmark(std::string_view key) const {
  return settings_.data(key);
}

// The error code is the numeric value of kind, so reordering that enum changes the reported codes.
ToolGuestAuthorizationError::ToolGuestAuthorizationError(Place place, Kind kind)
    : DomainError(place == Place::bundle ? "ToolGuestStorageAuthorization.AuthorizationError"
                                         : "ToolGuestCloneStorageAuthorization.AuthorizationError",
                  static_cast<int>(kind), authorizationDescription(place, kind)),
      place_(place),
      kind_(kind) {}

// name_ is taken from url_ because the parameter has been moved from by then; url_ must therefore
// be declared before name_.
ToolGuestAccessLease::ToolGuestAccessLease(std::filesystem::path url, posix::UniqueFd held)
    : url_(std::move(url)), name_(url_.filename().string()), held_(std::move(held)) {}

// The caller owns the returned duplicate, which stays open after stop(). Once the lease has
// stopped, the result is an empty descriptor.
posix::UniqueFd ToolGuestAccessLease::transferredBookmark() const {
  std::lock_guard guard(lock_);
  if (held_.get() < 0) return {};
  return posix::UniqueFd(::fcntl(held_.get(), F_DUPFD_CLOEXEC, 0));
}

void ToolGuestAccessLease::stop() {
  // Declared outside the locked block so that the descriptor closes after the lock is released. A
  // second stop finds nothing left to close.
  posix::UniqueFd taken;
  {
    std::lock_guard guard(lock_);
    taken = std::move(held_);
  }
}

bool ToolGuestAccessLease::active() const {
  std::lock_guard guard(lock_);
  return held_.get() >= 0;
}

std::optional<std::string> ToolGuestStorageAuthorization::chooseBundle(
    ToolGuestStorageSelection& selection, const std::optional<std::filesystem::path>& chosen,
    const VolumeProbe& probe) {
  // A cancelled choice leaves the earlier grant and its generation untouched.
  if (!chosen) return std::nullopt;
  const auto validated = openValidatedBundle(*chosen, probe);
  // Saves the path and identity reported by validation, not the path as the user gave it.
  auto data = encodeSavedPlace(validated.components->bundlePath(), validated.components->rootIdentity());
  if (data.size() > ToolGuestStorageSelection::kMaxBookmarkBytes)
    throw ToolGuestAuthorizationError(Place::bundle, Kind::oversized);
  selection.store(std::move(data), ToolGuestStorageSelection::kBundleKey);
  return validated.components->bundlePath().filename().string();
}

std::shared_ptr<ToolGuestBundleAccessLease> ToolGuestStorageAuthorization::makeTransferLease(
    const ToolGuestStorageSelection& selection, const VolumeProbe& probe) {
  auto [path, held] = resolveSaved(selection, ToolGuestStorageSelection::kBundleKey, Place::bundle);
  auto lease = std::make_shared<ToolGuestBundleAccessLease>(path, std::move(held));
  // A failure from here on ends the access with the lease.
  const auto validated = openValidatedBundle(path, probe);
  // Resolving and validating each look up the path; if it was replaced in between, the identities
  // differ and the lease is refused as stale.
  expectSameObject(*lease, validated.components->rootIdentity(), Place::bundle);
  return lease;
}

std::optional<std::string> ToolGuestCloneStorageAuthorization::chooseDirectory(
    ToolGuestStorageSelection& selection, const std::optional<std::filesystem::path>& chosen,
    const VolumeProbe& probe) {
  // Runs before the cancelled choice is considered, so a missing or stale bundle grant throws even
  // when no directory was chosen.
  const auto base = ToolGuestStorageAuthorization::makeTransferLease(selection, probe);
  // Ends the bundle access on each way out, exceptions included. It refers to base, which is
  // declared earlier and so is destroyed later.
  struct StopOnExit {
    const std::shared_ptr<ToolGuestBundleAccessLease>& lease;
    ~StopOnExit() { lease->stop(); }
  } stopBase{base};
  if (!chosen) return std::nullopt;
  const auto pair = validateCloneStorage(base->url(), *chosen, false, probe);
  auto data = encodeSavedPlace(pair.cloneDirectory->path(), pair.cloneDirectory->identity());
  if (data.size() > ToolGuestStorageSelection::kMaxBookmarkBytes)
    throw ToolGuestAuthorizationError(Place::directory, Kind::oversized);
  // Stored only after validation against the bundle and the size check, so a refused directory
  // leaves the previous grant in place.
  selection.store(std::move(data), ToolGuestStorageSelection::kDirectoryKey);
  return pair.cloneDirectory->path().filename().string();
}

std::shared_ptr<ToolGuestCloneDirectoryAccessLease> ToolGuestCloneStorageAuthorization::makeTransferLease(
    const ToolGuestStorageSelection& selection, const ToolGuestBundleAccessLease& baseLease,
    const VolumeProbe& probe) {
  auto [path, held] = resolveSaved(selection, ToolGuestStorageSelection::kDirectoryKey, Place::directory);
  auto lease = std::make_shared<ToolGuestCloneDirectoryAccessLease>(path, std::move(held));
  // The directory is validated again as a pair with the bundle of the given lease, since a grant
  // saved earlier says nothing about the current pairing.
  const auto pair = validateCloneStorage(baseLease.url(), path, true, probe);
  expectSameObject(*lease, pair.cloneDirectory->identity(), Place::directory);
  return lease;
}

}  // namespace tolvane
