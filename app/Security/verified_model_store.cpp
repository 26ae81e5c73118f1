/*
 * Looks up a model in a signed manifest and gives a job a private, hash-checked copy of its files
 * from a store that the app and the compute service share. Manifest bytes pass parseManifest and
 * then the signature check in verifiedPayload before an entry for the model and workload is
 * searched. The resulting descriptor drives materializeFromModelRoot, which verifies the stored
 * snapshot, clones or copies it into scratch and verifies the copy. On the app's side, store
 * folders are created so that the service's group can read them. The nonce cache and the named
 * store account are process-wide, and readStoreOf must come before path lookups that should use
 * another user's store.
 */
#include "app/Security/verified_model_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "app/Security/model_snapshot_verifier.h"
#include "app/Security/shared_model_store_layout.h"
#include "app/bundle_identity.h"
#include "app/lower_hex.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/clock.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/xdg_folders.h"
#include "platform/log/logger.h"
#include "platform/posix/remove_tree.h"
#include "platform/posix/test_build_settings.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane {

namespace fs = std::filesystem;
using Kind = VerifiedModelStore::StoreError::Kind;
using StoreError = VerifiedModelStore::StoreError;

namespace {

[[noreturn]] void fail(Kind kind) { throw StoreError(kind); }

// Both names become parts of a path, so they are checked before one is built from them.
void requireDestinationNames(const std::string& framework, const std::string& treeSHA256) {
  if (!SharedModelStoreLayout::isDestinationLabel(framework) || !SharedModelStoreLayout::isTreeDigest(treeSHA256)) {
    fail(Kind::modelUnavailable);
  }
}

const char* message(Kind kind) {
  switch (kind) {
    case Kind::unavailable: return "Verified shared model store is unavailable";
    case Kind::malformedManifest: return "Signed model manifest is malformed";
    case Kind::signedManifestRequired: return "Model worker requires a signed model manifest";
    case Kind::modelUnavailable: return "Requested verified model is unavailable";
  }
  return "Requested verified model is unavailable";
}

// ^[A-Za-z0-9_.-]{1,160}$ (model ids) or ^[A-Za-z0-9._-]{1,64}$ (authorised workload ids).
bool matchesIdentifier(const std::string& text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The result points into `object` and is valid only while that lives unchanged. A key whose value
// is JSON null still gives a pointer, so null here means a missing key or a value that is no
// object.
const json::Json* member(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key and a value of another type both give nullopt, so callers that need the field
// treat them alike.
std::optional<std::string> stringMember(const json::Json& object, const char* key) {
  const json::Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A JSON number as a signed 64-bit integer (its integer value).
std::optional<std::int64_t> integerMember(const json::Json& object, const char* key) {
  const json::Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  const double v = value->get<double>();
  // Written as a negated range so that NaN fails too. The bounds lie just inside the 64-bit range,
  // which keeps the cast defined; a fraction is cut off, so 12.7 becomes 12.
  if (!(v >= -9.2e18 && v <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// With distinct keys listed, equal size plus the presence of each one means that there are no
// extra keys.
bool hasExactKeys(const json::Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

json::Json parseManifest(crypto::ByteView bytes, const std::string& modelID, const std::string& workloadID) {
  // The size is bounded before parsing, so an oversized manifest is refused without the cost of a
  // parse.
  if (bytes.empty() || bytes.size() > VerifiedModelStore::kMaximumManifestBytes) fail(Kind::malformedManifest);
  if (!matchesIdentifier(modelID, 160) || !matchesIdentifier(workloadID, 160)) fail(Kind::malformedManifest);
  json::Json envelope;
  try {
    envelope = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const json::JsonError&) {
    fail(Kind::malformedManifest);
  }
  if (!envelope.is_object()) fail(Kind::malformedManifest);
  return envelope;
}

// The signature check; the lock is held for the whole verification so two
// callers never accept the same nonce.
json::Json verifiedPayload(const json::Json& envelope, exec::WallTime now) {
  std::lock_guard lock(VerifiedModelStore::manifestNonceLock());
  auto result = Envelope::verify(envelope, now, std::chrono::milliseconds(300'000),
                                 VerifiedModelStore::manifestNonceCache(), Envelope::domainModelManifest());
  // Every failed check ends in the same error; the verifier's own reason is not passed on.
  if (!result.ok()) fail(Kind::signedManifestRequired);
  return std::move(result.verified().payload);
}

// Returns a reference into `payload`, which must outlive it. The first entry that matches both id
// and workload wins; one with the right id but without authorisation is passed over and the search
// goes on.
const json::Json& findModel(const json::Json& payload, const std::string& modelID, const std::string& workloadID) {
  const json::Json* models = member(payload, "models");
  if (models == nullptr || !models->is_array()) fail(Kind::modelUnavailable);
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    // A missing id is an empty optional and never equals modelID.
    if (stringMember(entry, "id") == modelID && VerifiedModelStore::isAuthorized(entry, workloadID)) return entry;
  }
  fail(Kind::modelUnavailable);
}

// Fails unless `fd` is a regular file of exactly `sizeBytes`.
void requireRegularFileOfSize(int fd, std::int64_t sizeBytes) {
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked here is the one read
  // afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != sizeBytes) fail(Kind::modelUnavailable);
}

// Reads `fd` from its position to its end, handing each chunk to `each`;
// fails as soon as it holds more than `sizeBytes`, and at the end unless it
// held exactly `sizeBytes` with the digest `sha256`.
void requireContent(int fd, std::int64_t sizeBytes, const std::string& sha256,
                    const std::function<void(crypto::ByteView)>& each = nullptr) {
  crypto::Sha256 digest;
  std::int64_t count = 0;
  ModelSnapshotVerifier::forEachChunk(fd, [&](crypto::ByteView chunk) {
    count += static_cast<std::int64_t>(chunk.size());
    // Comes before `each`, so a target being written never grows past sizeBytes.
    if (count > sizeBytes) fail(Kind::modelUnavailable);
    digest.update(chunk);
    if (each) each(chunk);
  });
  // The digest is known only at the end, when `each` has already received the chunks. A caller
  // that wrote them out must discard its output on failure.
  if (count != sizeBytes || crypto::toHex(digest.finish()) != sha256) fail(Kind::modelUnavailable);
}

// Clones the open source into a new unnamed file linked at `target`.
bool cloneInto(int sourceFd, const fs::path& target) {
  // The file has no name until linkat below, so a failed clone leaves nothing at the target. It is
  // opened in the target's own folder because a hard link cannot cross file systems.
  posix::UniqueFd tmp(::open(target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!tmp) return false;
  // FICLONE shares the data blocks copy-on-write and works only within a file system that supports
  // it. Failure is a normal outcome here: the caller then copies the bytes.
  if (::ioctl(tmp.get(), FICLONE, sourceFd) != 0) return false;
  // Linking through /proc with AT_SYMLINK_FOLLOW gives the unnamed file a name without the
  // privilege that linking by bare descriptor can require.
  const std::string procPath = "/proc/self/fd/" + std::to_string(tmp.get());
  return ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Tries a clone first and falls back to a byte copy that is hashed while it is written. Trouble
// with the source is reported as modelUnavailable, trouble creating the target as unavailable.
void materializeFile(const fs::path& source, const fs::path& target, const ModelSnapshotDescriptor::File& expected) {
  posix::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) fail(Kind::modelUnavailable);
  requireRegularFileOfSize(in.get(), expected.sizeBytes);
  if (cloneInto(in.get(), target)) {
    // Sets the mode outright, since the one given at open was subject to the umask.
    if (::chmod(target.c_str(), 0600) != 0) fail(Kind::unavailable);
    return;  // hashed by the final verification
  }
  // O_EXCL refuses a name that is already taken. If the clone failed because the target existed,
  // this open fails as well and the existing file is not overwritten.
  posix::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail(Kind::unavailable);
  // requireContent reads from the current position, so the copy has to start at offset 0 to cover
  // the whole file.
  if (::lseek(in.get(), 0, SEEK_SET) != 0) posix::throwErrno(errno, "lseek");
  requireContent(in.get(), expected.sizeBytes, expected.sha256,
                 [&](crypto::ByteView chunk) { posix::writeAll(out.get(), chunk); });
}

}  // namespace

// The numeric value of the kind doubles as the error code within kDomain, so reordering the
// enumerators changes the codes that callers see.
VerifiedModelStore::StoreError::StoreError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), message(kind)), kind_(kind) {}

VerifiedModelStore::StoreError::StoreError(Kind kind, const std::string& description)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind) {}

std::mutex& VerifiedModelStore::manifestNonceLock() {
  static std::mutex mutex;
  return mutex;
}

// Hold manifestNonceLock() while using the returned reference, as the signature check and the
// reset do; the cache is one object for the whole process.
Envelope::NonceCache& VerifiedModelStore::manifestNonceCache() {
  static Envelope::NonceCache cache;
  return cache;
}

void VerifiedModelStore::resetManifestNonceCache() {
  // Taken here, so the caller must not already hold it: std::mutex is not recursive.
  std::lock_guard lock(manifestNonceLock());
  manifestNonceCache() = Envelope::NonceCache{};
}

namespace {

// -1 until the service names the app's account.
std::atomic<std::int64_t>& namedStoreAccount() {
  // Wider than uid_t, so -1 can mean "not named" without clashing with a real account number.
  static std::atomic<std::int64_t> account{-1};
  return account;
}

std::string groupFolderName() { return std::string(kAppBundleIdentifier) + ".group"; }

const log::Logger& storeLog() {
  static const log::Logger instance(std::string(kAppBundleIdentifier) + ".provider", "VerifiedModelStore");
  return instance;
}

// The reason goes to this process's log too: a job's reply carries only the
// error's domain and code. The folder names no job.
[[noreturn]] void failUnavailable(const std::string& reason) {
  storeLog().error("{}: {}", message(Kind::unavailable), reason);
  throw StoreError(Kind::unavailable, std::string(message(Kind::unavailable)) + ": " + reason);
}

// The service's account may find the store's folder but not be let in (the
// unit without the store's group, a folder made by hand): said with the
// folder's name, not as a missing model.
void requireReadable(const fs::path& path, int access = R_OK | X_OK) {
  // Only a refusal for lack of permission is reported here. A missing path or another error
  // returns quietly and is left to the steps that follow, which report it in their own way.
  if (::access(path.c_str(), access) == 0 || errno != EACCES) return;
  failUnavailable("this account (uid " + std::to_string(::geteuid()) + ") may not read " + path.string() +
                  " (the service reads the store through its group)");
}

}  // namespace

uid_t VerifiedModelStore::storeAccount() {
  // Until readStoreOf has named an account, this process's own user is taken. That suits the app,
  // while a service under another account has to name the app's user first.
  const std::int64_t named = namedStoreAccount().load();
  return named >= 0 ? static_cast<uid_t>(named) : ::getuid();
}

// Process-wide: each later lookup of the store's path uses this account.
void VerifiedModelStore::readStoreOf(uid_t appUid) { namedStoreAccount().store(appUid); }

fs::path VerifiedModelStore::groupContainer() {
  // A test build's spawned service may be pointed at a stand-in for /var/lib.
  const auto root = posix::testBuildSetting(posix::TestBuildSetting::modelStoreRoot);
  return groupContainer(storeAccount(), root ? fs::path(*root) : fs::path(kSystemRoot));
}

fs::path VerifiedModelStore::groupContainer(uid_t appUid, const fs::path& systemRoot) {
  // Packaged installs make one folder per app user that the app's and the
  // service's accounts share; a development install keeps the store in the
  // user's data.
  const fs::path shared = systemRoot / groupFolderName() / std::to_string(appUid);
  std::error_code ec;
  // The error_code overload gives false for a missing folder instead of throwing, so the lookup
  // falls through to the user's data folder. For user 1000 the shared folder ends in the group
  // folder's name followed by /1000.
  if (fs::is_directory(shared, ec)) return shared;
  return files::xdgBaseFolder(files::XdgBase::data) / groupFolderName();
}

// The setgid bit is the mark of a shared folder, because new entries below it take over its group.
// A path that is missing or is no folder counts as not shared.
bool VerifiedModelStore::isSharedWithGroup(const fs::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) != 0;
}

// Collects the missing levels from the deepest upwards, then creates them in reverse. If only a
// exists of a/b/c, the list holds c, b and the second loop makes b, then c. Existing folders keep
// their mode.
void VerifiedModelStore::createStoreDirectories(const fs::path& directory) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as an existing level even when its
  // target is gone.
  for (fs::path level = directory; !level.empty() && !fs::exists(fs::symlink_status(level, ec));
       level = level.parent_path()) {
    missing.push_back(level);
    // A root path is its own parent, so without this stop the loop would not end there.
    if (level == level.parent_path()) break;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    // Asked afresh for each level, because a level made in the previous round may itself have
    // inherited the setgid bit.
    const bool shared = isSharedWithGroup(level->parent_path());
    // A new folder inherits the setgid bit and the group of a shared one; a
    // chmod by the app (no member of that group) would drop the bit again,
    // so the mode is asked for at creation and only widened when the umask
    // took the group's bits.
    if (::mkdir(level->c_str(), shared ? 0750 : 0777) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another stage
      throw fs::filesystem_error("could not create a model store folder", *level,
                                 std::error_code(errno, std::generic_category()));
    }
    struct stat st {};
    // 0050 is read and search for the group. Under umask 027 the requested 0750 survives and
    // nothing more is needed; under 077 the folder comes out as 0700 and has to be widened below.
    if (!shared || ::stat(level->c_str(), &st) != 0 || (st.st_mode & 0050) == 0050) continue;
    // Widening it drops the setgid bit, and a snapshot staged below would
    // carry the app user's group, which the service cannot read: refused,
    // with the reason, before anything is staged.
    ::chmod(level->c_str(), 02750);
    // The mode is read again because chmod can succeed and still drop the setgid bit without an
    // error.
    if (!isSharedWithGroup(*level)) {
      ::rmdir(level->c_str());
      failUnavailable("the umask of this process keeps the compute service's group out of " + level->string() +
                      " (it needs a umask that leaves the group's read bits, 027 or looser)");
    }
  }
}

// Gives the group read access to a whole tree, handling a folder's contents before the folder
// itself. The first failure throws and leaves earlier changes in place; a repeated call can carry
// on from there.
void VerifiedModelStore::grantGroupRead(const fs::path& tree) {
  struct stat st {};
  if (::lstat(tree.c_str(), &st) != 0) posix::throwErrno(errno, "lstat");
  if (S_ISLNK(st.st_mode)) return;  // a link has no mode of its own and is never followed
  if (S_ISDIR(st.st_mode)) {
    for (const auto& entry : fs::directory_iterator(tree)) grantGroupRead(entry.path());
  }
  // Folders keep their setgid bit where the kernel lets the app keep it;
  // nothing is created in a finished snapshot, so it matters only above.
  const mode_t mode = S_ISDIR(st.st_mode) ? 02750 : 0640;
  // Entries that already have the exact mode are skipped. Files end as 0640, so execute bits are
  // removed as well.
  if ((st.st_mode & 07777) != mode && ::chmod(tree.c_str(), mode) != 0) posix::throwErrno(errno, "chmod");
}

// With `create` false this only computes the path and does not say whether it exists. A failed
// container lookup becomes unavailable, while errors from creating folders reach the caller
// unchanged.
fs::path VerifiedModelStore::modelRoot(bool create) {
  fs::path container;
  try {
    container = groupContainer();
  } catch (const std::exception&) {
    fail(Kind::unavailable);
  }
  const fs::path root = container / SharedModelStoreLayout::kRootName;
  if (create) createStoreDirectories(root);
  return root;
}

fs::path VerifiedModelStore::hostSnapshotDestination(const std::string& framework, const std::string& treeSHA256) {
  // Names outside the rules create nothing, not even the store.
  requireDestinationNames(framework, treeSHA256);
  return hostSnapshotDestination(modelRoot(true), framework, treeSHA256);
}

fs::path VerifiedModelStore::hostSnapshotDestination(const fs::path& root, const std::string& framework,
                                                     const std::string& treeSHA256) {
  // Repeated here because this overload can also be called directly with a root of the caller's
  // choice.
  requireDestinationNames(framework, treeSHA256);
  const fs::path destination = SharedModelStoreLayout::snapshotDirectory(root, framework, treeSHA256);
  // Stops at the parent: the snapshot folder itself is not created here.
  createStoreDirectories(destination.parent_path());
  return destination;
}

// Without a list made up of strings, only the primary workload_id is authorised. With one, both
// the primary and the requested id must be in it: primary "a" with list ["a","b"] admits "b",
// while primary "a" with list ["b"] admits nobody.
bool VerifiedModelStore::isAuthorized(const json::Json& model, const std::string& workloadID) {
  const auto primary = stringMember(model, "workload_id");
  if (!primary) return false;
  const json::Json* list = member(model, "authorized_workload_ids");
  const bool listOfStrings = list != nullptr && list->is_array() &&
                             std::all_of(list->begin(), list->end(), [](const json::Json& v) { return v.is_string(); });
  if (!listOfStrings) return *primary == workloadID;
  // std::all_of is true for an empty array, so an empty list arrives here and is refused instead
  // of being treated as absent.
  if (list->empty() || list->size() > 8) return false;
  std::set<std::string> ids;
  for (const auto& value : *list) {
    const std::string id = value.get<std::string>();
    // insert reports false for an id already in the set, so one duplicate or badly formed id voids
    // the whole list.
    if (!matchesIdentifier(id, 64) || !ids.insert(id).second) return false;
  }
  return ids.count(*primary) != 0 && ids.count(workloadID) != 0;
}

// Reads a payload without checking a signature; callers holding raw manifest bytes go through
// verifiedSnapshotDescriptor.
ModelSnapshotDescriptor VerifiedModelStore::snapshotDescriptor(const json::Json& payload, const std::string& modelID,
                                                               const std::string& workloadID) {
  if (!matchesIdentifier(modelID, 160) || !matchesIdentifier(workloadID, 160)) fail(Kind::malformedManifest);
  const json::Json& entry = findModel(payload, modelID, workloadID);
  const json::Json* supply = member(entry, "supply");
  // A missing kind is an empty optional, which differs from "snapshot" and is refused as well.
  if (supply == nullptr || !supply->is_object() || stringMember(*supply, "kind") != "snapshot") {
    fail(Kind::modelUnavailable);
  }
  const auto framework = stringMember(*supply, "framework");
  const auto repo = stringMember(*supply, "repo");
  const auto revision = stringMember(*supply, "revision");
  const auto tree = stringMember(*supply, "tree_sha256");
  const json::Json* files = member(*supply, "files");
  if (!framework || !repo || !revision || !tree || files == nullptr || !files->is_array() ||
      !std::all_of(files->begin(), files->end(), [](const json::Json& f) { return f.is_object(); })) {
    fail(Kind::modelUnavailable);
  }
  std::vector<ModelSnapshotDescriptor::File> list;
  for (const auto& object : *files) {
    ModelSnapshotDescriptor::File file;
    const auto path = stringMember(object, "path");
    const auto sha = stringMember(object, "sha256");
    const auto size = integerMember(object, "size_bytes");
    // A broken file entry counts as a malformed manifest, whereas missing supply fields above make
    // the model unavailable.
    if (!path || !sha || !size) fail(Kind::malformedManifest);
    file.path = *path;
    file.sha256 = *sha;
    file.sizeBytes = *size;
    // The source fields are optional: one that is absent or not a string stays empty and causes no
    // error.
    file.sourceRepo = stringMember(object, "source_repo");
    file.sourceRevision = stringMember(object, "source_revision");
    file.sourcePath = stringMember(object, "source_path");
    file.sourceURL = stringMember(object, "source_url");
    list.push_back(std::move(file));
  }
  try {
    // The constructor enforces the descriptor's own contract; its exception is translated so that
    // callers see a StoreError.
    return ModelSnapshotDescriptor(*framework, *repo, *revision, std::move(list), *tree);
  } catch (const ModelSnapshotDescriptor::ContractError&) {
    fail(Kind::malformedManifest);
  }
}

ModelSnapshotDescriptor VerifiedModelStore::verifiedSnapshotDescriptor(crypto::ByteView signedManifestJSON,
                                                                       const std::string& modelID,
                                                                       const std::string& workloadID,
                                                                       const std::optional<std::string>& taskID,
                                                                       exec::WallTime now) {
  const json::Json envelope = parseManifest(signedManifestJSON, modelID, workloadID);
  const json::Json payload = verifiedPayload(envelope, now);
  // A payload with this key is bound to one task. The test is for the key's presence and not for a
  // string, so a value of the wrong type still counts as a restriction and then fails the
  // comparison.
  if (member(payload, "qualification_task_id") != nullptr) {
    const auto scopedTask = stringMember(payload, "qualification_task_id");
    const json::Json* expires = member(payload, "qualification_expires_at");
    // The caller must name the same task, and the expiry, in Unix milliseconds, must lie after
    // now; an expiry equal to now has already passed.
    const bool inScope = taskID && scopedTask == *taskID && expires != nullptr && expires->is_number() &&
                         expires->get<double>() > exec::unixMilliseconds(now);
    if (!inScope) fail(Kind::modelUnavailable);
  }
  return snapshotDescriptor(payload, modelID, workloadID);
}

VerifiedModelArtifactDescriptor VerifiedModelStore::artifactDescriptor(const json::Json& payload,
                                                                       const std::string& modelID,
                                                                       const std::string& workloadID) {
  if (!matchesIdentifier(modelID, 160) || !matchesIdentifier(workloadID, 160)) fail(Kind::malformedManifest);
  const json::Json& entry = findModel(payload, modelID, workloadID);
  const json::Json* supply = member(entry, "supply");
  const json::Json* artifact = member(entry, "artifact");
  // The key sets must match exactly, so one unknown extra field is enough to refuse the entry.
  if (supply == nullptr || !hasExactKeys(*supply, {"kind", "url", "sha256", "size_bytes"}) ||
      stringMember(*supply, "kind") != "artifact" || artifact == nullptr ||
      !hasExactKeys(*artifact, {"url", "sha256", "size_bytes"})) {
    fail(Kind::modelUnavailable);
  }
  const auto url = stringMember(*supply, "url");
  if (!url) fail(Kind::modelUnavailable);
  auto parsed = boost::urls::parse_absolute_uri(*url);
  // Only an https address with a host and without user information passes. Comparing the parsed
  // text with the input makes sure that the string handed on is the one that was checked.
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty() || parsed->has_userinfo() ||
      std::string(parsed->buffer()) != *url) {
    fail(Kind::modelUnavailable);
  }
  const auto sha = stringMember(*supply, "sha256");
  const auto size = integerMember(*supply, "size_bytes");
  // Sizes from 1 byte up to and including 68,719,476,736 bytes, which is 64 GiB, are accepted.
  if (!sha || !isLowerHex(*sha, 64) || !size || *size < 1 || *size > 68'719'476'736LL) fail(Kind::modelUnavailable);
  // The two blocks must agree in all three values. Those from supply are known to be present, so a
  // missing or mistyped one in artifact counts as a difference.
  if (stringMember(*artifact, "url") != url || stringMember(*artifact, "sha256") != sha ||
      integerMember(*artifact, "size_bytes") != size) {
    fail(Kind::modelUnavailable);
  }
  return {modelID, workloadID, *url, *sha, *size};
}

VerifiedModelArtifactDescriptor VerifiedModelStore::verifiedArtifactDescriptor(crypto::ByteView signedManifestJSON,
                                                                               const std::string& modelID,
                                                                               const std::string& workloadID,
                                                                               exec::WallTime now) {
  const json::Json envelope = parseManifest(signedManifestJSON, modelID, workloadID);
  return artifactDescriptor(verifiedPayload(envelope, now), modelID, workloadID);
}

void VerifiedModelStore::verifyArtifact(const VerifiedModelArtifactDescriptor& descriptor, const fs::path& file) {
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) posix::throwErrno(errno, "open");
  // A cheap check that spares hashing a file of the wrong size; requireContent still counts the
  // bytes it really reads.
  requireRegularFileOfSize(fd.get(), descriptor.sizeBytes);
  requireContent(fd.get(), descriptor.sizeBytes, descriptor.sha256);
}

fs::path VerifiedModelStore::materializeVerifiedDescriptor(const ModelSnapshotDescriptor& descriptor) {
  // Passes false, so looking for a model never creates store folders.
  return materializeFromModelRoot(modelRoot(false), descriptor);
}

fs::path VerifiedModelStore::materializeFromModelRoot(const fs::path& root, const ModelSnapshotDescriptor& descriptor) {
  // The same layout the app's stager fills; a level that is missing, a file or
  // a link means the model is not there.
  std::optional<fs::path> source;
  // Comes before the lookup so that a store closed to this account is named in the error and not
  // reported as a missing model.
  requireReadable(root);
  try {
    source = ModelSnapshotCache::directory(root, descriptor.framework, descriptor.treeSHA256);
  } catch (const fs::filesystem_error& error) {
    // If the path named by the error turns out to be accessible, requireReadable returns and the
    // general error below applies.
    if (error.code() == std::errc::permission_denied && !error.path1().empty()) requireReadable(error.path1());
    fail(Kind::modelUnavailable);
  }
  if (!source) fail(Kind::modelUnavailable);
  requireReadable(*source);
  // Files need read permission alone; the default mask would also ask for execute.
  for (const auto& file : descriptor.files) requireReadable(*source / file.path, R_OK);
  // Verifying in the store first means a damaged snapshot fails before scratch space is filled.
  // materialize verifies its own copy again, since the store can change in between.
  ModelSnapshotVerifier::verify(descriptor, *source, false);
  return materialize(descriptor, *source);
}

// On success the returned folder is left for the caller to remove; it is deleted here only when
// something fails.
fs::path VerifiedModelStore::materialize(const ModelSnapshotDescriptor& descriptor, const fs::path& source) {
  const fs::path scratch =
      SensitiveStoragePolicy::validateCustomerWritableDirectory(ComputeServicePrivateScratch::directory());
  const fs::path target = scratch / ("tv-xpc-model-" + Uuid::random().uppercase());
  // mkdir fails if the name exists, so a folder left by an earlier job is never reused. Mode 0700
  // keeps other accounts out.
  if (::mkdir(target.c_str(), 0700) != 0) {
    throw fs::filesystem_error("could not create the private model folder", target,
                               std::error_code(errno, std::generic_category()));
  }
  try {
    for (const auto& file : descriptor.files) {
      const fs::path targetFile = target / file.path;
      fs::path parent;
      // Creates each parent in turn: for a/b/c.bin first a, then a/b. EEXIST is expected, as
      // several files can share a folder.
      for (const auto& component : fs::path(file.path).parent_path()) {
        parent /= component;
        if (::mkdir((target / parent).c_str(), 0700) != 0 && errno != EEXIST) {
          throw fs::filesystem_error("could not create a private model folder", target / parent,
                                     std::error_code(errno, std::generic_category()));
        }
      }
      materializeFile(source / file.path, targetFile, file);
    }
    // Covers the cloned files, whose bytes have not been hashed on the way, and must therefore
    // stay before the return.
    ModelSnapshotVerifier::verify(descriptor, target, true);
  } catch (...) {
    // Runs for an exception of any type, so no half-filled folder stays behind, and the original
    // error is passed on.
    posix::removeTree(target);
    throw;
  }
  return target;
}

}  // namespace tolvane
