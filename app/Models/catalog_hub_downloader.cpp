/*
 * Turns a catalogue repository id into a local snapshot folder. The refusals come in a fixed order
 * before the hub client is asked for the snapshot: the catalogue row, the pinned revision, the
 * network policy, the hardware and, for an incomplete snapshot, disk space. The environment can
 * replace the catalogue, the host and the volume probe, which lets callers run the same path under
 * chosen conditions.
 */
#include "app/Models/catalog_hub_downloader.h"

#include <algorithm>
#include <limits>

#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_artifact_network_policy.h"
#include "app/Models/model_download_admission.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Compares with a third of the maximum before multiplying, because signed overflow is undefined.
// 100 gives 300, and anything too large to triple gives the maximum.
std::int64_t threeCopiesOf(std::int64_t bytes) {
  return bytes > std::numeric_limits<std::int64_t>::max() / 3 ? std::numeric_limits<std::int64_t>::max() : 3 * bytes;
}

}  // namespace

asio::awaitable<fs::path> CatalogHuggingFaceDownloader::download(exec::TaskContext context, std::string id,
                                                                std::optional<std::string> revision,
                                                                std::vector<std::string> patterns, bool /*useLatest*/,
                                                                std::function<void(double)> progress) {
  using PolicyError = ModelArtifactNetworkPolicy::PolicyError;
  const std::vector<MLXCatalogEntry> entries =
      environment_.availableEntries ? environment_.availableEntries() : MLXModelCatalog::availableEntries();
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const MLXCatalogEntry& e) { return e.repo == id; });
  if (found == entries.end()) throw PolicyError::invalidModelRepository(id);
  const MLXCatalogEntry entry = *found;
  // Only the pinned commit is ever fetched, whatever "latest" would be.
  const std::string pinned = revision.value_or(entry.revision);
  // Without a requested revision the two are equal and this passes; a request for any other commit
  // is refused rather than replaced by the pin.
  if (pinned != entry.revision) throw PolicyError::invalidModelRevision(pinned);
  ModelArtifactNetworkPolicy::validateModelRepository(entry.repo, pinned, patterns);
  if (!MLXWeightsCache::isValidRepo(entry.repo)) throw PolicyError::invalidModelRepository(entry.repo);

  const ModelResourceProfile profile = ModelDownloadAdmission::profile(entry, false);
  const HostCompute host = environment_.host.value_or(HostCompute::thisMachine());
  if (auto reason = profile.hardwareBlockReason(host.memoryBytes, host.admissionCores())) {
    throw ModelResourceProfile::AdmissionError(*reason);
  }

  const fs::path cacheRoot = environment_.client.cacheRoot();
  const auto pinnedSnapshot = MLXWeightsCache::snapshotDirectory(cacheRoot, entry.repo, pinned);
  // No snapshot directory counts as incomplete, and the flag tells the check whether the model is
  // a vision one.
  const bool complete = pinnedSnapshot && MLXWeightsCache::isComplete(*pinnedSnapshot, entry.kind == MLXModelKind::vlm);
  // Declared outside the block so that it lives in the coroutine frame across the download. It is
  // released on return or when an exception leaves; inside the block it would be gone before the
  // transfer began.
  std::shared_ptr<DiskSpace::Reservation> reservation;
  if (!complete) {
    // The cache keeps up to three copies' worth while blobs and links are
    // replaced; the downloads' unnamed files land on the same volume.
    const std::vector<DiskSpace::Requirement> requirements{{cacheRoot, threeCopiesOf(profile.weightsBytes)},
                                                           {cacheRoot, profile.weightsBytes}};
    reservation = environment_.volumes ? DiskSpace::reserve(requirements, *environment_.volumes)
                                       : DiskSpace::reserve(requirements);
  }
  // Also called when the snapshot is complete, in which case no reservation is held.
  fs::path folder = co_await environment_.client.snapshot(context, entry.repo, pinned, patterns,
                                                          threeCopiesOf(profile.weightsBytes),
                                                          std::move(progress));
  co_return folder;
}

namespace MLXLoader {

CatalogHuggingFaceDownloader& downloader() {
  // Never deleted, so it stays usable by code that runs during static destruction. The language
  // makes the first initialisation happen once even with several threads calling.
  static auto* const shared = new CatalogHuggingFaceDownloader(CatalogHuggingFaceDownloader::Environment{});
  return *shared;
}

}  // namespace MLXLoader

}  // namespace tolvane
