/*
 * Builds a model snapshot in a locked staging directory beside its destination and swaps it in
 * once the whole tree verifies. Both stage and stageFromLocalSnapshot check hardware admission
 * first, then return early if the destination already verifies. Otherwise they fill staging, hash
 * the tree, grant group read, swap, and record the identity, in that order. StagingDirectory ties
 * this together: its lock marks the stage as live to the reaping functions, and its destructor
 * deletes whatever sits at the staging name. Deletions of finished or abandoned trees need a
 * removal lease from ModelCacheAccess.
 */
#include "app/Models/model_snapshot_stager.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/Models/disk_space.h"
#include "app/Models/model_artifact_network_policy.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_download_admission.h"
#include "app/Models/model_snapshot_identity.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Security/model_snapshot_verifier.h"
#include "app/Security/shared_model_store_layout.h"
#include "app/Security/verified_model_store.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/cancellation_error.h"
#include "platform/posix/remove_tree.h"

namespace tolvane::ModelSnapshotStager {

namespace fs = std::filesystem;

namespace {

using VerificationError = ModelSnapshotVerifier::VerificationError;

// Turns the verifier's error into the StageError of the same kind, so callers of this namespace
// handle one error type for tree, size and hash failures.
[[noreturn]] void throwMapped(const VerificationError& error) {
  switch (error.kind()) {
    case VerificationError::Kind::unsafeTree: throw StageError::unsafeTree(error.detail());
    case VerificationError::Kind::sizeMismatch: throw StageError::sizeMismatch(error.detail());
    case VerificationError::Kind::hashMismatch: throw StageError::hashMismatch(error.detail());
  }
  // Reached only for a kind the switch does not list; the verifier's own error then goes on
  // unchanged.
  throw error;
}

// Only VerificationError is translated; other exceptions from the verifier pass through as they
// are.
void verifyMapped(const ModelSnapshotDescriptor& descriptor, const fs::path& directory, bool hashing) {
  try {
    ModelSnapshotVerifier::verify(descriptor, directory, hashing);
  } catch (const VerificationError& error) {
    throwMapped(error);
  }
}

// Compares path text only, after resolving "." and ".."; symlinks are not followed. A path is not
// inside itself.
bool strictlyInside(const fs::path& child, const fs::path& parent) {
  const std::string c = child.lexically_normal().string();
  std::string p = parent.lexically_normal().string();
  if (!p.empty() && p.back() == '/') p.pop_back();
  // The separator test keeps siblings with a shared prefix apart. With parent "/a/b", "/a/b/c"
  // passes because character 4 is '/', while "/a/bcd" fails because it is 'c'. For the root, p is
  // empty and character 0 is the separator.
  return c.size() > p.size() + 1 && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/';
}

// Makes the path absolute and free of "..", so that "/m/x/" and "/m/x" both give "/m/x". Callers
// rely on this because they take filename() and parent_path() of the result, and a trailing slash
// would make the filename empty.
fs::path standardised(const fs::path& path) {
  fs::path normal = fs::absolute(path).lexically_normal();
  if (normal.has_filename()) return normal;
  return normal.parent_path();  // drop a trailing separator
}

void createDirectories(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw fs::filesystem_error("could not create a folder", directory, ec);
}

// Whether `fd` still names the directory at `path` (a reaper may have removed
// it, or something else may sit under that name now).
bool namesSameDirectory(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  // An open descriptor outlives the removal of its directory, so a link count of zero means it is
  // gone. The device and inode pair then shows whether the name still leads to the same directory;
  // lstat keeps a symlink under that name from counting.
  return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         S_ISDIR(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The staging directory of one stage: removed on every exit. It holds an
// exclusive flock on the directory for its whole life, so a reaper in any
// process (another app instance, another account sharing the store) can tell
// a live stage from one whose process died: the kernel drops the lock of a
// killed process.
class StagingDirectory {
 public:
  StagingDirectory(const fs::path& parent, const std::string& destinationName) {
    // A reaper that took the new directory's lock between mkdir and flock
    // removes it; that attempt is dropped and a new name is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      path_ = parent / SharedModelStoreLayout::newStagingName(destinationName);
      // Mode 0700 keeps the half-built tree private to this account. A name that already exists is
      // an error here, not a reason for another attempt.
      if (::mkdir(path_.c_str(), 0700) != 0) {
        throw fs::filesystem_error("could not create the staging folder", path_,
                                   std::error_code(errno, std::generic_category()));
      }
      lock_ = posix::UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // This flock blocks, so it waits for a reaper that got the lock first; the check after it
      // finds out whether that reaper removed the directory.
      if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) {
        // Saved before rmdir, which may overwrite errno. The cleanup is explicit because a
        // constructor that throws never runs its destructor.
        const std::error_code error(errno, std::generic_category());
        ::rmdir(path_.c_str());
        throw fs::filesystem_error("could not lock the staging folder", path_, error);
      }
      if (namesSameDirectory(lock_.get(), path_)) return;
      lock_ = posix::UniqueFd();
    }
    throw fs::filesystem_error("the staging folder was removed while it was created", path_,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Runs before the members are destroyed, so the lock is still held while the tree goes. After a
  // successful swap, path_ names the replaced tree, or nothing if the destination was new; the
  // installed snapshot is not touched.
  ~StagingDirectory() { posix::removeTree(path_); }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  posix::UniqueFd lock_;
};

// Puts the verified staging tree at the destination in one step: an exchange
// when something is already there (the old tree lands at the staging name and
// is removed with it), else a rename that never replaces.
void putInPlace(const fs::path& staging, const fs::path& destination) {
  struct stat st {};
  // lstat makes a symlink at the destination count as existing, so the link itself is exchanged
  // and its target is left alone.
  const bool exists = ::lstat(destination.c_str(), &st) == 0;
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  // If the destination appears or vanishes after the lstat, the chosen flag makes the call fail
  // instead of overwriting. Both paths must be on one file system, which holds because staging
  // lies in the destination's parent.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), flags) != 0) {
    throw fs::filesystem_error("could not put the snapshot in place", staging, destination,
                               std::error_code(errno, std::generic_category()));
  }
  // Make the swap durable before the old tree goes.
  posix::UniqueFd parent(::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) ::fsync(parent.get());
}

// In the packaged shared store the compute service, under an account of its
// own, reads the snapshot through the store's group; elsewhere it stays the
// app user's alone.
void shareWithTheStoresGroup(const fs::path& staging, const fs::path& destination) {
  // Runs on the staging tree before the swap, so group readers do not meet a snapshot at the
  // destination that they cannot open yet.
  if (VerifiedModelStore::isSharedWithGroup(destination.parent_path())) VerifiedModelStore::grantGroupRead(staging);
}

void checkDestination(const fs::path& destination) {
  const std::string name = destination.filename().string();
  // Names with a leading dot are refused; localSeeds skips such names too, so a snapshot stored
  // under one would never serve as a seed. The root directory has an empty filename and fails here
  // as well.
  if (name.empty() || name.front() == '.' || !strictlyInside(destination, destination.parent_path())) {
    throw StageError::invalidDestination();
  }
}

void requireAdmission(const ModelSnapshotDescriptor& descriptor, bool qualification,
                      const std::optional<HostCompute>& host) {
  ModelDownloadAdmission::requireHardware(descriptor, qualification, host.value_or(HostCompute::thisMachine()));
}

// Every standard exception counts as a miss, including a missing directory or a read error. With
// hashing off, the answer rests on the verifier's structural checks alone.
bool isCacheHit(const ModelSnapshotDescriptor& descriptor, const fs::path& destination, bool hashing) {
  try {
    ModelSnapshotVerifier::verify(descriptor, destination, hashing);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Copies `input` to a new 0600 `output` while hashing; stops as soon as the
// input passes the signed size.
void copyAndVerify(const fs::path& input, const fs::path& output, const ModelSnapshotDescriptor::File& expected) {
  posix::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    throw fs::filesystem_error("could not open a local snapshot file", input, std::error_code(errno, std::generic_category()));
  }
  // O_EXCL and O_NOFOLLOW make the open fail if anything already has this name, so a path listed
  // twice in the descriptor is reported as an invalid destination.
  posix::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw StageError::invalidDestination();
  crypto::Sha256 hash;
  std::int64_t copied = 0;
  ModelSnapshotVerifier::forEachChunk(in.get(), [&](crypto::ByteView chunk) {
    // Checked before the write, so the output never grows past the expected size. With 10 bytes
    // expected and two chunks of 8, the second gives 16 > 10 and throws while the output holds 8.
    if (copied + static_cast<std::int64_t>(chunk.size()) > expected.sizeBytes) throw StageError::sizeMismatch(expected.path);
    hash.update(chunk);
    posix::writeAll(out.get(), chunk);
    copied += static_cast<std::int64_t>(chunk.size());
  });
  // The loop only catches input that is too long; this catches input that ended early.
  if (copied != expected.sizeBytes) throw StageError::sizeMismatch(expected.path);
  if (crypto::toHex(hash.finish()) != expected.sha256) throw StageError::hashMismatch(expected.path);
}

// Hashes the copy and not its source, so a source that changed during or after copying cannot slip
// through. The cheap type and size tests come first to spare the hash.
bool cloneMatches(const fs::path& target, const ModelSnapshotDescriptor::File& expected) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != expected.sizeBytes) return false;
  if (::chmod(target.c_str(), 0600) != 0) return false;
  return ModelSnapshotVerifier::sha256Hex(target) == expected.sha256;
}

}  // namespace

// Links an unnamed file at `target`, never replacing anything.
void linkUnnamedFile(int fd, const fs::path& target) {
  // Linking through /proc with AT_SYMLINK_FOLLOW gives a name to the open file itself. linkat
  // fails if the target exists, which keeps the promise never to replace.
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  const int linkError = errno;
  // Named fallback files were unlinked at creation; copy such a file out instead.
  posix::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Reports the errno of the failed link, not of this open, since the link was the first cause.
  if (!out) throw fs::filesystem_error("could not place a downloaded file", target, std::error_code(linkError, std::generic_category()));
  // The descriptor's offset may stand at the end after the download wrote to it; without the
  // rewind the copy could come out empty.
  if (::lseek(fd, 0, SEEK_SET) != 0) posix::throwErrno(errno, "lseek");
  ModelSnapshotVerifier::forEachChunk(fd, [&](crypto::ByteView chunk) { posix::writeAll(out.get(), chunk); });
}

// The numeric value of the kind becomes the DomainError code, so reordering the Kind enum changes
// the codes that callers see. Factories other than httpStatus leave status at 0.
StageError::StageError(Kind kind, const std::string& description, std::string detail, int status)
    : DomainError(kDomain, static_cast<int>(kind), description),
      kind_(kind),
      detail_(std::move(detail)),
      status_(status) {}

StageError StageError::httpStatus(int status, const std::string& path) {
  return {Kind::httpStatus, "Model snapshot download failed (HTTP " + std::to_string(status) + ", " + path + ")", path,
          status};
}
StageError StageError::sizeMismatch(const std::string& path) {
  return {Kind::sizeMismatch, "Model snapshot file size mismatch: " + path, path};
}
StageError StageError::hashMismatch(const std::string& path) {
  return {Kind::hashMismatch, "Model snapshot file checksum mismatch: " + path, path};
}
StageError StageError::unsafeTree(const std::string& detail) {
  return {Kind::unsafeTree, "Model snapshot tree is unsafe: " + detail, detail};
}
StageError StageError::invalidDestination() {
  return {Kind::invalidDestination, "Model snapshot destination is invalid", ""};
}
StageError StageError::cacheUnavailable() {
  return {Kind::cacheUnavailable, "policy_blocked: verified model cache is missing or damaged", ""};
}

void verify(const ModelSnapshotDescriptor& descriptor, const fs::path& directory) {
  verifyMapped(descriptor, directory, true);
}

void verifyStructure(const ModelSnapshotDescriptor& descriptor, const fs::path& directory) {
  verifyMapped(descriptor, directory, false);
}

void requireCachedSnapshot(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor,
                           const fs::path& directory) {
  try {
    context.checkCancellation();
    verify(descriptor, directory);
  } catch (const exec::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // A failure that arrives together with a cancellation is reported as the cancellation, so a
    // cancelled job is not told that its cache is damaged.
    if (context.isCancelled()) throw exec::CancellationError();
    throw StageError::cacheUnavailable();
  }
}

bool cloneOrCopyFile(const fs::path& source, const fs::path& target) {
  posix::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  // The unnamed file gets a name only when complete, so an early return leaves nothing at the
  // target. O_EXCL must stay out of these flags: with O_TMPFILE it would forbid the later linkat.
  posix::UniqueFd tmp(::open(target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!tmp) return false;
  if (::ioctl(tmp.get(), FICLONE, in.get()) != 0) {
    // No clone here (ext4, another volume): a kernel copy. Safe because every
    // reused file is hashed before it counts.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return false;
    off_t left = st.st_size;
    while (left > 0) {
      // Null offsets make the kernel use and advance both descriptors' own positions, so after a
      // short copy the next call carries on where it stopped.
      const ssize_t n = ::copy_file_range(in.get(), nullptr, tmp.get(), nullptr, static_cast<std::size_t>(left), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the source ended before the size fstat gave, so it shrank meanwhile; the
      // partial copy is dropped.
      if (n <= 0) return false;
      left -= n;
    }
  }
  const std::string procPath = "/proc/self/fd/" + std::to_string(tmp.get());
  return ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::vector<fs::path> localSeeds(const ModelSnapshotDescriptor& descriptor, const fs::path& destination,
                                 const std::optional<fs::path>& localSnapshot, std::size_t limit) {
  std::vector<fs::path> seeds;
  std::error_code ec;
  // Pushed first so that the caller's snapshot is tried before its neighbours and survives the cut
  // to the limit.
  if (localSnapshot && fs::exists(fs::symlink_status(*localSnapshot, ec))) seeds.push_back(standardised(*localSnapshot));
  std::vector<std::pair<fs::path, std::size_t>> candidates;
  // An unreadable or missing parent just ends the loop. The destination itself is not excluded, so
  // the intact files of a damaged snapshot can be reused for its replacement.
  for (fs::directory_iterator it(destination.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Counts files that match by type and size only, a cheap ranking; reuseLocalFiles does the
    // hashing.
    std::size_t matches = 0;
    for (const auto& file : descriptor.files) {
      struct stat fileStat {};
      if (::lstat((it->path() / file.path).c_str(), &fileStat) == 0 && S_ISREG(fileStat.st_mode) &&
          fileStat.st_size == file.sizeBytes) {
        ++matches;
      }
    }
    if (matches > 0) candidates.emplace_back(standardised(it->path()), matches);
  }
  // Best match first, with ties left in directory order: counts 2, 5, 5 become 5, 5, 2, and the
  // two fives keep their order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [path, count] : candidates) seeds.push_back(path);
  if (seeds.size() > limit) seeds.resize(limit);
  return seeds;
}

LocalReuse reuseLocalFiles(const ModelSnapshotDescriptor& descriptor, const fs::path& staging,
                           const std::vector<fs::path>& seeds) {
  LocalReuse reuse;
  const fs::path root = standardised(staging);
  for (const auto& file : descriptor.files) {
    const fs::path target = (root / file.path).lexically_normal();
    // A path that leaves the root is skipped here without an error; stage throws unsafeTree when
    // it comes to download that file.
    if (!strictlyInside(target, root)) continue;
    for (const auto& seed : seeds) {
      const fs::path source = (seed / file.path).lexically_normal();
      if (!strictlyInside(source, seed)) continue;
      struct stat st {};
      // stat follows symlinks, so a seed whose entries are links to files elsewhere can still
      // supply them.
      if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.sizeBytes) continue;
      std::error_code ignored;
      fs::create_directories(target.parent_path(), ignored);
      if (!cloneOrCopyFile(source, target)) continue;
      bool matches = false;
      try {
        // A hashing error counts as a mismatch. The bad copy must then be unlinked, or the next
        // seed could not link its own copy under the same name.
        matches = cloneMatches(target, file);
      } catch (const std::exception&) {
      }
      if (matches) {
        reuse.paths.insert(file.path);
        reuse.bytes += file.sizeBytes;
        break;
      }
      ::unlink(target.c_str());
    }
  }
  return reuse;
}

asio::awaitable<fs::path> stage(exec::TaskContext context, ModelSnapshotDescriptor descriptor, fs::path destination,
                                StageOptions options) {
  requireAdmission(descriptor, options.qualification, options.host);
  const auto executor = co_await asio::this_coro::executor;
  const auto pulses = ModelStageProgressTelemetry::start(context, executor, descriptor, kPulseInterval);
  // Cancels the pulse token on every way out of the coroutine, exceptions included, so pulses do
  // not outlast the stage.
  struct StopPulses {
    std::shared_ptr<exec::CancelToken> token;
    ~StopPulses() {
      if (token) token->cancel();
    }
  } stopPulses{pulses};
  const auto startedAt = context.clock().monotonicNow();

  if (isCacheHit(descriptor, destination, options.contentHashOnCacheHit)) {
    ModelSnapshotIdentity::record(destination, descriptor);
    ModelStageTelemetry::emit(context, descriptor, "verified_cache", startedAt);
    co_return destination;
  }
  const fs::path target = standardised(destination);
  checkDestination(target);
  VerifiedModelStore::createStoreDirectories(target.parent_path());
  StagingDirectory staging(target.parent_path(), target.filename().string());

  // Reuse runs before the space reservation because the reused bytes are subtracted from what is
  // reserved.
  const auto seeds = localSeeds(descriptor, target, options.localSnapshot, kSeedLimit);
  const LocalReuse reuse = reuseLocalFiles(descriptor, staging.path(), seeds);
  std::vector<const ModelSnapshotDescriptor::File*> toDownload;
  std::int64_t largest = 0;
  for (const auto& file : descriptor.files) {
    if (reuse.paths.count(file.path) != 0) continue;
    // The pointers refer to the descriptor in the coroutine's own frame, so they stay valid across
    // every co_await.
    toDownload.push_back(&file);
    largest = std::max(largest, file.sizeBytes);
  }
  // Downloads go straight to the destination's volume, so that volume alone
  // carries the temporary bytes.
  std::vector<DiskSpace::Requirement> requirements{
      {target, std::max<std::int64_t>(2 * descriptor.totalBytes - reuse.bytes, 1)}};
  if (!toDownload.empty() && largest >= 1) requirements.emplace_back(target.parent_path(), largest);
  const auto reservation = DiskSpace::reserve(requirements, options.volumes);

  // At least 1, so an empty snapshot does not divide by zero. With 100 bytes in total and 40
  // reused, progress starts at 0.4, and a 30-byte download takes it to 0.7.
  const double total = static_cast<double>(std::max<std::int64_t>(descriptor.totalBytes, 1));
  std::int64_t done = reuse.bytes;
  if (reuse.bytes > 0 && options.progress) options.progress(static_cast<double>(done) / total);
  for (const auto* file : toDownload) {
    context.checkCancellation();
    const fs::path fileTarget = (staging.path() / file->path).lexically_normal();
    if (!strictlyInside(fileTarget, staging.path())) throw StageError::unsafeTree("output escaped staging");
    createDirectories(fileTarget.parent_path());
    // This error is what the caller gets if the policy offers no source at all.
    std::exception_ptr last = std::make_exception_ptr(StageError::httpStatus(0, file->path));
    std::optional<posix::UniqueFd> downloaded;
    for (const auto& source : ModelArtifactNetworkPolicy::downloadSources(*file, descriptor)) {
      context.checkCancellation();
      try {
        downloaded = co_await downloadVerified(context, *file, source, fileTarget.parent_path(), options.limits);
        break;
      } catch (const exec::CancellationError&) {
        throw;
      } catch (const StageError& error) {
        // A cancelled transfer can surface as an ordinary error; without this check the loop would
        // go on to the next source.
        if (context.isCancelled()) throw exec::CancellationError();
        // Only wrong content is recorded as a refusal by the host; HTTP failures just move on to
        // the next source.
        if (error.kind() == StageError::Kind::sizeMismatch || error.kind() == StageError::Kind::hashMismatch) {
          ModelStageRefusalTelemetry::record(context, {std::string(source.host()), error.what()});
        }
        last = std::current_exception();
      } catch (...) {
        if (context.isCancelled()) throw exec::CancellationError();
        last = std::current_exception();
      }
    }
    // The last source's error wins: a hash mismatch followed by a 404 is reported as the 404.
    if (!downloaded) std::rethrow_exception(last);
    linkUnnamedFile(downloaded->get(), fileTarget);
    done += file->sizeBytes;
    if (options.progress) options.progress(static_cast<double>(done) / total);
  }
  // Hashes the finished tree once more, reused files included. If it throws, the staging
  // destructor cleans up and the destination stays as it was.
  verify(descriptor, staging.path());
  shareWithTheStoresGroup(staging.path(), target);
  putInPlace(staging.path(), target);
  ModelSnapshotIdentity::record(target, descriptor);
  // Labelled by where at least half of the bytes came from: of 10 bytes, 4 reused gives 8 < 10 and
  // "network_download", while 5 reused gives "local_snapshot".
  ModelStageTelemetry::emit(context, descriptor, 2 * reuse.bytes < descriptor.totalBytes ? "network_download" : "local_snapshot",
                            startedAt);
  co_return target;
}

fs::path stageFromLocalSnapshot(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor,
                                const fs::path& localSnapshot, const fs::path& destination, bool contentHashOnCacheHit,
                                bool qualification, std::optional<HostCompute> host) {
  requireAdmission(descriptor, qualification, host);
  // A synchronous stage has no executor for a repeating pulse; it sends the first one.
  if (const auto* sink = context.get<ModelStageProgressTelemetry::Sink>(); sink != nullptr && sink->pulse) {
    sink->pulse({descriptor.framework, descriptor.repo, descriptor.revision, descriptor.treeSHA256});
  }
  const auto startedAt = context.clock().monotonicNow();
  if (isCacheHit(descriptor, destination, contentHashOnCacheHit)) {
    ModelSnapshotIdentity::record(destination, descriptor);
    ModelStageTelemetry::emit(context, descriptor, "verified_cache", startedAt);
    return destination;
  }
  // Nothing is cloned or reused on this path, so the full amount is reserved before the staging
  // directory exists.
  const auto reservation = DiskSpace::reserve({{destination, std::max<std::int64_t>(2 * descriptor.totalBytes, 1)}});
  const fs::path target = standardised(destination);
  checkDestination(target);
  VerifiedModelStore::createStoreDirectories(target.parent_path());
  StagingDirectory staging(target.parent_path(), target.filename().string());
  const fs::path root = standardised(localSnapshot);
  for (const auto& file : descriptor.files) {
    context.checkCancellation();
    const fs::path input = (root / file.path).lexically_normal();
    const fs::path output = (staging.path() / file.path).lexically_normal();
    // Both sides are checked, since a descriptor path with ".." could otherwise read outside the
    // snapshot or write outside staging.
    if (!strictlyInside(input, root) || !strictlyInside(output, staging.path())) {
      throw StageError::unsafeTree("local snapshot path escaped its root");
    }
    createDirectories(output.parent_path());
    copyAndVerify(input, output, file);
  }
  verify(descriptor, staging.path());
  shareWithTheStoresGroup(staging.path(), target);
  putInPlace(staging.path(), target);
  ModelSnapshotIdentity::record(target, descriptor);
  ModelStageTelemetry::emit(context, descriptor, "local_snapshot", startedAt);
  return target;
}

bool discardIfDamaged(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor,
                      const fs::path& directory, ModelCacheAccess& gate) {
  if (context.isCancelled()) return false;  // a cancelled job says nothing about the files
  // The long hash runs before the lease is requested, so other users of the cache are not held up
  // by it.
  if (isCacheHit(descriptor, directory, true)) return false;
  std::shared_ptr<ModelCacheAccess::Lease> lease;
  try {
    lease = gate.beginRemoval();
  } catch (const ModelCacheAccess::AccessError&) {
    return false;
  }
  struct stat st {};
  // A missing path or a symlink is left alone and reported as not removed.
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return !posix::removeTree(directory);
}

std::size_t reapAbandonedStaging(const fs::path& modelRoot, ModelCacheAccess& gate) {
  std::shared_ptr<ModelCacheAccess::Lease> lease;
  try {
    lease = gate.beginRemoval();
  } catch (const ModelCacheAccess::AccessError&) {
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& path : SharedModelStoreLayout::stagingDirectories(modelRoot)) {
    posix::UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) continue;  // gone meanwhile, or not a directory: not ours to remove
    // A live stage holds the lock; an old tree swapped out by a replacement
    // carries none and is garbage either way.
    if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Between the open and the lock a stage may have finished and swapped its directory into
    // place. The locked descriptor then belongs to the installed snapshot, and this name no longer
    // matches it.
    if (!namesSameDirectory(directory.get(), path)) continue;
    // The lock is held until the end of the iteration, so it covers the removal. Trees that could
    // not be removed are not counted.
    if (!posix::removeTree(path)) ++removed;
  }
  return removed;
}

std::size_t reapAbandonedStagingAtStart() {
  fs::path root;
  try {
    root = VerifiedModelStore::modelRoot(false);
  } catch (const VerifiedModelStore::StoreError&) {
    return 0;  // no store yet: nothing was ever staged
  }
  return reapAbandonedStagingAtStart(root);
}

std::size_t reapAbandonedStagingAtStart(const fs::path& root) {
  std::error_code ec;
  // A lookup error also gives false here, so an unreachable root returns 0 instead of throwing.
  if (!fs::is_directory(root, ec)) return 0;
  return reapAbandonedStaging(root, ModelCacheAccess::shared());
}

}  // namespace tolvane::ModelSnapshotStager
