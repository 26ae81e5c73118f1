// Produces a directory that is exactly a signed model snapshot, at a place the
// caller chooses (normally its folder in the shared model store). A half-built
// directory is never visible: files are reused from local seeds by clone or
// downloaded into a hidden staging directory beside the destination, the whole
// copy is verified with hashing, and only then swapped into place in one step.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "app/Models/disk_space.h"
#include "app/Models/model_resource_profile.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/asio.h"
#include "platform/exec/task_context.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

class ModelCacheAccess;

namespace ModelSnapshotStager {

class StageError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kModelSnapshotStage;
  enum class Kind { httpStatus, sizeMismatch, hashMismatch, unsafeTree, invalidDestination, cacheUnavailable };
  static StageError httpStatus(int status, const std::string& path);
  static StageError sizeMismatch(const std::string& path);
  static StageError hashMismatch(const std::string& path);
  static StageError unsafeTree(const std::string& detail);
  static StageError invalidDestination();
  static StageError cacheUnavailable();
  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  StageError(Kind kind, const std::string& description, std::string detail, int status = 0);
  Kind kind_;
  std::string detail_;
  int status_;
};

inline constexpr std::chrono::seconds kPulseInterval{20};
inline constexpr std::size_t kSeedLimit = 8;

// How one file is fetched from one source.
struct TransferLimits {
  // Longest wait for any network step.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Whole-file deadline: this base plus the file's size at `floorBytesPerSecond`.
  std::chrono::milliseconds deadlineBase{std::chrono::minutes(5)};
  std::int64_t floorBytesPerSecond = 256 * 1024;
  int maxRedirects = 10;
  // Range requests that continue a body cut off mid-way, per source.
  int maxResumes = 3;
  std::chrono::milliseconds deadlineFor(std::int64_t sizeBytes) const;
};

struct StageOptions {
  std::optional<std::filesystem::path> localSnapshot;
  bool contentHashOnCacheHit = true;
  bool qualification = false;
  std::function<void(double)> progress;  // called between files
  TransferLimits limits;
  std::optional<HostCompute> host;  // the machine admission measures; this one when empty
  // How the free space of the volumes the stage fills is measured.
  DiskSpace::VolumeProbe volumes = DiskSpace::VolumeProbe::system();
};

struct LocalReuse {
  std::set<std::string> paths;
  std::int64_t bytes = 0;
  friend bool operator==(const LocalReuse&, const LocalReuse&) = default;
};

// Stages from local seeds and downloads; returns the destination. Cancelling
// the context's token stops at once (before each file, each source, and
// mid-transfer) with exec::CancellationError.
asio::awaitable<std::filesystem::path> stage(exec::TaskContext context, ModelSnapshotDescriptor descriptor,
                                             std::filesystem::path destination, StageOptions options = {});

// Copies every file from one local snapshot while hashing it; no network.
std::filesystem::path stageFromLocalSnapshot(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor,
                                             const std::filesystem::path& localSnapshot,
                                             const std::filesystem::path& destination, bool contentHashOnCacheHit,
                                             bool qualification, std::optional<HostCompute> host = std::nullopt);

void verify(const ModelSnapshotDescriptor& descriptor, const std::filesystem::path& directory);
void verifyStructure(const ModelSnapshotDescriptor& descriptor, const std::filesystem::path& directory);
// cacheUnavailable for anything but a verified directory (cancellation passes).
void requireCachedSnapshot(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor,
                           const std::filesystem::path& directory);

// One attempt at one source of a file whose size and digest are not known in
// advance: the body (at most `maxBytes`, redirects checked by the artifact
// policy, addresses vetted, resumed when cut off) goes to an unnamed file in
// `directory`, hashed while received and synced. `label` names the file in
// errors.
struct DownloadedFile {
  posix::UniqueFd fd;
  std::int64_t sizeBytes = 0;
  std::string sha256;  // lower-case hex
};
asio::awaitable<DownloadedFile> downloadToUnnamedFile(exec::TaskContext context, boost::urls::url source,
                                                      std::filesystem::path directory, std::int64_t maxBytes,
                                                      std::string label, TransferLimits limits,
                                                      std::function<void(std::int64_t)> onBytes = nullptr);

// One attempt at one source: the body goes to an unnamed file in `directory`
// (on the destination's volume), checked for status, size and digest. The
// returned descriptor is linked into place by the caller; dropping it leaves
// nothing behind, even after a crash.
asio::awaitable<posix::UniqueFd> downloadVerified(exec::TaskContext context, ModelSnapshotDescriptor::File file,
                                                  boost::urls::url source, std::filesystem::path directory,
                                                  TransferLimits limits,
                                                  std::function<void(std::int64_t)> onBytes = nullptr);

// Gives a file returned by a download its name `target` (which must not exist).
void linkUnnamedFile(int fd, const std::filesystem::path& target);

std::vector<std::filesystem::path> localSeeds(const ModelSnapshotDescriptor& descriptor,
                                              const std::filesystem::path& destination,
                                              const std::optional<std::filesystem::path>& localSnapshot,
                                              std::size_t limit);
LocalReuse reuseLocalFiles(const ModelSnapshotDescriptor& descriptor, const std::filesystem::path& staging,
                           const std::vector<std::filesystem::path>& seeds);

// Places a copy of `source` at `target` (a new file, mode 0600): a
// copy-on-write clone into an unnamed file where the file system can, else a
// kernel copy. The caller hashes the result before trusting it.
bool cloneOrCopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// After a job: re-verifies a shared snapshot with hashing and, when it no
// longer matches, removes it, but only under the cache's removal lease (a
// snapshot another job uses stays; the next stage replaces it in one step).
// A cancelled job skips the re-hash. Returns whether the snapshot was removed.
bool discardIfDamaged(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor,
                      const std::filesystem::path& directory, ModelCacheAccess& gate);

// Removes staging directories (and old trees swapped out by a replacement)
// that a failed or killed stage left in the store, under the cache's removal
// lease. A staging directory whose stage is still running, in this or any
// other process, is left alone. Returns how many were removed; 0 when the
// gate is busy.
std::size_t reapAbandonedStaging(const std::filesystem::path& modelRoot, ModelCacheAccess& gate);

// What the app's program entry calls once at start, before any stage: reaps
// the shared store under the process-wide cache gate. A store that does not
// exist yet, or cannot be reached, has nothing to reap (returns 0).
std::size_t reapAbandonedStagingAtStart();
// The same for the store rooted at `modelRoot`.
std::size_t reapAbandonedStagingAtStart(const std::filesystem::path& modelRoot);

}  // namespace ModelSnapshotStager

}  // namespace tolvane
