/*
 * Fetches one catalogue model's weights into the host's snapshot store. A download must pass a
 * hardware check, then find a signed descriptor that agrees with the built-in pin, before any
 * weights are staged. A copy in the hub cache is tried first, and the network stage follows with a
 * limited number of retries. A lease on the cache gate covers the whole run.
 */
#include "app/Models/mlx_weights_downloader.h"

#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_download_admission.h"
#include "app/Models/model_download_retry.h"
#include "app/Security/signed_manifest.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane::MLXWeightsDownloader {

namespace fs = std::filesystem;

// This overload keeps only a reference, so the manifest must outlive every read. The lambda is
// itself a coroutine whose capture lives in the closure, so the returned function must also
// outlive the awaitable it produces.
std::function<asio::awaitable<std::optional<json::Json>>(exec::TaskContext)> manifestReader(SignedManifest& manifest) {
  return [&manifest](exec::TaskContext context) -> asio::awaitable<std::optional<json::Json>> {
    auto document = co_await manifest.verifiedDocument(std::move(context), std::chrono::seconds(120),
                                                           std::chrono::seconds(10), true);
    if (!document) co_return std::nullopt;
    co_return document->payload;
  };
}

namespace {

asio::awaitable<std::optional<json::Json>> readVerifiedPayload(std::shared_ptr<SignedManifest> manifest,
                                                               exec::TaskContext context) {
  auto document = co_await manifest->verifiedDocument(std::move(context), std::chrono::seconds(120),
                                                      std::chrono::seconds(10), true);
  if (!document) co_return std::nullopt;
  co_return document->payload;
}

}  // namespace

std::function<asio::awaitable<std::optional<json::Json>>(exec::TaskContext)> manifestReader(
    std::shared_ptr<SignedManifest> manifest) {
  // The coroutine takes the service as a parameter, so it lives in its frame.
  return [manifest = std::move(manifest)](exec::TaskContext context) {
    // A plain call and not a coroutine: the copied pointer keeps the manifest alive even if this
    // function object is destroyed first.
    return readVerifiedPayload(manifest, std::move(context));
  };
}

asio::awaitable<void> preDownload(exec::TaskContext context, MLXCatalogEntry entry, std::function<void(double)> progress,
                                  Environment environment) {
  ModelCacheAccess& gate = environment.gate != nullptr ? *environment.gate : ModelCacheAccess::shared();
  const auto lease = gate.beginUse();  // held for the whole download, dropped on every exit
  const HostCompute host = environment.host.value_or(HostCompute::thisMachine());
  // Runs before the manifest is read, so an unsuitable machine is refused without that work. The
  // same host value is passed to both stages.
  ModelDownloadAdmission::requireHardware(entry, false, host);
  auto report = [&](double fraction) {
    if (progress) progress(fraction);
  };
  report(0);

  std::optional<json::Json> payload;
  if (environment.verifiedManifestPayload) payload = co_await environment.verifiedManifestPayload(context);
  // An unset reader and a reader that returns nothing both end here; there is no fallback to the
  // unsigned pin.
  if (!payload) throw ModelResourceProfile::AdmissionError("Signed model inventory is unavailable. Try again later.");
  const bool vision = entry.kind == MLXModelKind::vlm;
  const ModelSnapshotDescriptor descriptor =
      VerifiedModelStore::snapshotDescriptor(*payload, entry.id, vision ? "mlx_vlm" : "mlx_llm");
  // The signed inventory and the build must name the same repository, commit and label. A
  // difference in any one stops the download before a destination is chosen.
  if (descriptor.repo != entry.repo || descriptor.revision != entry.revision ||
      descriptor.framework != (vision ? "MLXVLM" : "MLXLLM")) {
    throw ModelResourceProfile::AdmissionError("Signed inventory does not match this model's pinned revision.");
  }
  const fs::path destination =
      environment.modelRoot.empty()
          ? VerifiedModelStore::hostSnapshotDestination(descriptor.framework, descriptor.treeSHA256)
          : VerifiedModelStore::hostSnapshotDestination(environment.modelRoot, descriptor.framework,
                                                        descriptor.treeSHA256);

  const fs::path hubRoot = environment.hubRoot.empty() ? defaultHubCacheRoot() : environment.hubRoot;
  std::optional<fs::path> seed = MLXWeightsCache::snapshotDirectory(hubRoot, entry.repo, entry.revision);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and only a
  // missing path drops the seed.
  if (seed && !fs::exists(fs::symlink_status(*seed, ec))) seed.reset();

  auto succeeded = [&] {
    report(1);
    if (environment.cacheChanged) environment.cacheChanged();
  };
  if (seed) {
    try {
      ModelSnapshotStager::stageFromLocalSnapshot(context, descriptor, *seed, destination, true, false, host);
      succeeded();
      co_return;
    } catch (const ModelResourceProfile::AdmissionError&) {
      // Refusals and cancellation must leave at once; the general handler below would otherwise
      // turn them into a network download.
      throw;
    } catch (const exec::CancellationError&) {
      throw;
    } catch (const std::exception&) {
      // A damaged or partial hub copy: the network stage follows, seeded with it.
    }
  }
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      // Built afresh for each attempt because the call below moves it away; the seed is copied, so
      // it remains for the next try.
      ModelSnapshotStager::StageOptions options;
      options.localSnapshot = seed;
      options.contentHashOnCacheHit = true;
      options.progress = progress;
      options.limits = environment.limits;
      options.host = host;
      co_await ModelSnapshotStager::stage(context, descriptor, destination, std::move(options));
      succeeded();
      co_return;
    } catch (...) {
      // co_await is not allowed inside a handler, so the exception is stored and the wait happens
      // after it.
      failure = std::current_exception();
    }
    if (attempt >= kMaximumAttempts || !ModelDownloadRetry::isTransient(failure) || context.isCancelled()) {
      std::rethrow_exception(failure);
    }
    report(0);
    // The wait grows with the attempt: one second after the first failure, two after the second.
    // An interrupted sleep ends as a cancellation, not as the stored failure.
    if (co_await context.sleep(std::chrono::seconds(attempt)) != exec::SleepResult::elapsed) {
      throw exec::CancellationError();
    }
  }
}

}  // namespace tolvane::MLXWeightsDownloader
