// The model-hub client every catalogue download outside the signed-manifest
// path runs through: it lists one pinned revision of a repository, fetches
// the top-level files that match the caller's patterns into the hub cache
// ("models--<org>--<name>/blobs/<sha256>", with "snapshots/<commit>/<name>"
// linking to the blob), and returns the snapshot folder. Every URL and every
// redirect passes the artifact network policy; addresses are vetted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Models/model_snapshot_stager.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/asio.h"
#include "platform/exec/task_context.h"

namespace tolvane {

class ModelArtifactHubClient {
 public:
  // The listing of one revision is small: a larger answer is refused unread.
  static constexpr std::int64_t kMaximumListingBytes = 1 << 20;
  static constexpr std::size_t kMaximumFiles = 128;

  // A file listing the hub sent that cannot be used: always code 0.
  class HubError : public DomainError {
   public:
    static constexpr const auto& kDomain = error_domain::kModelHub;
    explicit HubError(const std::string& description) : DomainError(kDomain, 0, description) {}
  };

  struct Options {
    std::filesystem::path cacheRoot;  // the hub cache; defaultHubCacheRoot() in make()
    ModelSnapshotStager::TransferLimits limits;
  };

  // A client on the hub cache of this user, with the default limits.
  static ModelArtifactHubClient make();
  explicit ModelArtifactHubClient(Options options) : options_(std::move(options)) {}

  const std::filesystem::path& cacheRoot() const { return options_.cacheRoot; }

  // Fetches the files of `repository` at the 40-digit `revision` whose names
  // match one of `patterns` (shell patterns on top-level names; files in
  // folders are not fetched). Files already in the snapshot with their listed
  // size are kept. Throws HubError when the listing is malformed, names no
  // matching file or adds up to more than `maximumBytes`; the policy's error
  // for a bad repository, revision or pattern; the stager's errors for a file
  // whose size or digest differs from its listing. `progress` receives the
  // fraction of the matching bytes present.
  asio::awaitable<std::filesystem::path> snapshot(exec::TaskContext context, std::string repository,
                                                  std::string revision, std::vector<std::string> patterns,
                                                  std::int64_t maximumBytes, std::function<void(double)> progress);

 private:
  Options options_;
};

}  // namespace tolvane
