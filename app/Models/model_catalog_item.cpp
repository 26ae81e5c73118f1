/*
 * Turns a managed or catalogue model into the pane's texts and carries out its disk work. The
 * instance methods branch on which alternative row_ holds: catalogue entries go to the resource
 * profile, MLX cache and downloader code, while managed models go to the ModelManager in the
 * Environment. Small helpers fill in defaults for Environment fields left empty. Rows from
 * cacheInspectable() need not be offered, so download() tests the offer itself instead of relying
 * on where the row came from.
 */
#include "app/Models/model_catalog_item.h"

#include <cmath>
#include <limits>

#include "app/Models/disk_space.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_download_admission.h"
#include "app/Security/verified_model_store.h"
#include "app/bundle_identity.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnavailableSummary = "Resource requirements unavailable — downloads disabled";
constexpr std::int64_t kSummaryTokens = 4'096;
constexpr std::int64_t kSummaryKVTokens = 4'352;  // the budget requiredMemoryBytes reserves for 4,096 tokens

bool isOffered(const std::string& id) { return GeneratedOfferingPolicy::offeredModelIDs().count(id) != 0; }

// Only a failure of the default store lookup becomes nullopt; an exception from an injected
// modelRoot reaches the caller.
std::optional<fs::path> storeRootOf(const ModelCatalogItem::Environment& environment) {
  if (environment.modelRoot) return environment.modelRoot();
  try {
    return VerifiedModelStore::modelRoot(false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path hubOf(const ModelCatalogItem::Environment& environment) {
  return environment.hubRoot.empty() ? defaultHubCacheRoot() : environment.hubRoot;
}

// The reference may point into the environment's shared_ptr, so the environment must outlive its
// use. remove() meets this by taking its Environment by value.
ModelCacheAccess& gateOf(const ModelCatalogItem::Environment& environment) {
  return environment.gate ? *environment.gate : ModelCacheAccess::shared();
}

}  // namespace

std::string ModelCatalogItem::OfferingError::domain() {
  // Replaces the last component of the bundle identifier: "io.tolvane.app" would give
  // "io.tolvane.offering". Without a dot, rfind returns npos and the whole identifier is kept.
  const std::string bundle = kAppBundleIdentifier;
  return bundle.substr(0, bundle.rfind('.')) + ".offering";
}

std::vector<ModelCatalogItem> ModelCatalogItem::all() {
  std::vector<ModelCatalogItem> rows;
  for (const auto& entry : MLXModelCatalog::entries()) {
    if (isOffered(entry.id)) rows.emplace_back(entry);
  }
  return rows;
}

// Unlike all(), this keeps catalogue entries that are not offered, so their files can still be
// inspected and removed. Managed models come first, then the catalogue in its own order.
std::vector<ModelCatalogItem> ModelCatalogItem::cacheInspectable() {
  std::vector<ModelCatalogItem> rows;
  for (ManagedModel model : ManagedModels::allCases()) rows.emplace_back(model);
  for (const auto& entry : MLXModelCatalog::entries()) rows.emplace_back(entry);
  return rows;
}

std::string ModelCatalogItem::id() const {
  if (const auto* managed = std::get_if<ManagedModel>(&row_)) return std::string(ManagedModels::rawValue(*managed));
  return std::get<MLXCatalogEntry>(row_).id;
}

// The prefix keeps a managed model and a catalogue entry with the same id from sharing one key.
std::string ModelCatalogItem::cacheIdentity() const {
  return (std::holds_alternative<ManagedModel>(row_) ? "managed:" : "mlx:") + id();
}

std::string ModelCatalogItem::resourceSummary() const {
  const auto* entry = std::get_if<MLXCatalogEntry>(&row_);
  if (entry == nullptr) return kUnavailableSummary;
  ModelResourceProfile profile;
  try {
    profile = ModelDownloadAdmission::profile(*entry, false);
  } catch (const std::exception&) {
    return kUnavailableSummary;
  }
  // Rounded up below, so a need of 9.1 GiB is shown as 10 and the text does not understate it.
  const double gib = static_cast<double>(profile.requiredMemoryBytes(kSummaryTokens)) / static_cast<double>(1LL << 30);
  // Dividing the maximum first detects an overflow before the multiplication, which would be
  // undefined for signed integers; an oversized product is capped instead. With 1,000 bytes per
  // token the result is 4,352,000.
  const std::int64_t kv = profile.kvBytesPerToken > std::numeric_limits<std::int64_t>::max() / kSummaryKVTokens
                              ? std::numeric_limits<std::int64_t>::max()
                              : profile.kvBytesPerToken * kSummaryKVTokens;
  return "Needs " + std::to_string(static_cast<std::int64_t>(std::ceil(gib))) + " GB RAM · " +
         std::to_string(profile.minimumGPUCores) + " cores · includes " + DiskSpace::formatMemoryBytes(kv) +
         " KV budget at 4K context + runtime/system";
}

// Returns the first obstacle found, in the order offer, profile, hardware, storage; nullopt means
// none. Exceptions from the profile lookup and the storage trial are turned into their texts.
std::optional<std::string> ModelCatalogItem::downloadBlockReason(bool checkStorage, const Environment& environment) const {
  const auto* entry = std::get_if<MLXCatalogEntry>(&row_);
  if (entry == nullptr) return "This model is not currently offered.";
  ModelResourceProfile profile;
  try {
    profile = ModelDownloadAdmission::profile(*entry, false);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  if (auto reason = hardwareBlockReason(profile, environment.host.value_or(HostCompute::thisMachine()))) return reason;
  if (!checkStorage) return std::nullopt;
  try {
    const auto root = storeRootOf(environment);
    // Thrown only to reach the catch below, so a missing store root yields the store's own message
    // as the reason.
    if (!root) throw VerifiedModelStore::StoreError(VerifiedModelStore::StoreError::Kind::unavailable);
    // A trial only: the reservation is dropped at once.
    DiskSpace::reserve({{*root, std::max<std::int64_t>(2 * profile.weightsBytes, 1)},
                        {fs::temp_directory_path(), std::max<std::int64_t>(profile.weightsBytes, 1)}},
                       environment.volumes ? *environment.volumes : DiskSpace::VolumeProbe::system());
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// The environment is taken by value because the coroutine can suspend, but the row is reached
// through this, so the item must live until the awaitable finishes. Managed rows need a non-null
// manager.
asio::awaitable<MLXModelCache::Status> ModelCatalogItem::diskStatus(Environment environment) const {
  if (const auto* entry = std::get_if<MLXCatalogEntry>(&row_)) {
    co_return MLXModelCache::status(*entry, hubOf(environment), storeRootOf(environment));
  }
  const ManagedModel model = std::get<ManagedModel>(row_);
  MLXModelCache::Status status;
  status.bytesOnDisk = co_await environment.manager->bytesOnDisk(model);
  status.isComplete = co_await environment.manager->isCached(model);
  status.lastModified = co_await environment.manager->lastModified(model);
  co_return status;
}

asio::awaitable<std::int64_t> ModelCatalogItem::remove(Environment environment) const {
  if (const auto* entry = std::get_if<MLXCatalogEntry>(&row_)) {
    // Taken outside the try: if the cache is in use this throws before anything is deleted, and
    // cacheChanged is not called. The lease then lasts until the coroutine returns, covering the
    // notification too.
    const auto lease = gateOf(environment).beginRemoval();
    std::exception_ptr failure;
    std::int64_t freed = 0;
    try {
      freed = MLXModelCache::remove(*entry, hubOf(environment), storeRootOf(environment));
    } catch (...) {
      // Held back so that cacheChanged runs after a failed deletion as well, since some files may
      // already be gone by then.
      failure = std::current_exception();
    }
    if (environment.cacheChanged) environment.cacheChanged();
    if (failure) std::rethrow_exception(failure);
    co_return freed;
  }
  co_return co_await environment.manager->evict(std::get<ManagedModel>(row_));
}

asio::awaitable<void> ModelCatalogItem::download(exec::TaskContext context, std::function<void(double)> progress,
                                                 Environment environment) const {
  const auto* entry = std::get_if<MLXCatalogEntry>(&row_);
  // Being inside a coroutine, the refusal surfaces when the awaitable is run, not when download()
  // is called.
  if (entry == nullptr || !isOffered(entry->id)) throw OfferingError();
  co_await MLXWeightsDownloader::preDownload(std::move(context), *entry, std::move(progress), environment.downloader);
}

}  // namespace tolvane
