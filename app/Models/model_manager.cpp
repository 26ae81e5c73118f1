/*
 * Answers which model packages sit in the cache folder, lends one out under a lease, deletes them,
 * and separately tracks running downloads. A managed model counts as cached when its package and
 * its receipt are both present, and the queries about managed models rest on that test. Cache
 * operations run as coroutines through isolated(); ensure takes a use lease from the gate, and the
 * removals take a removal lease before deleting. Download progress lives apart, in a mutex-guarded
 * record whose changes are pushed to observers.
 */
#include "app/Models/model_manager.h"

#include <algorithm>

#include "app/Models/disk_space.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_cache.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Security/shared_model_store_layout.h"
#include "app/Security/verified_model_store.h"
#include "app/bundle_identity.h"
#include "platform/files/xdg_folders.h"
#include "platform/log/logger.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

struct ManagedRow {
  ManagedModel model;
  std::string_view raw;
  std::string_view extension;
  std::optional<std::string_view> advertised;
};

// Rows must stay in the order of the ManagedModel enum, because rowOf uses the enum value as the
// index: realEsrganX4 is 7 and must be the eighth row.
constexpr ManagedRow kManagedRows[] = {
    {ManagedModel::whisperTiny, "whisper-tiny", ".mlpackage", "whisper-tiny"},
    {ManagedModel::whisperBase, "whisper-base", ".mlpackage", std::nullopt},
    {ManagedModel::whisperLargeV3Turbo, "whisper-large-v3-turbo", ".mlpackage", "whisper-large-v3"},
    {ManagedModel::embeddingGemma300M, "embedding-gemma-300m", ".mlpackage", std::nullopt},
    {ManagedModel::sdxlBase, "sdxl-base-1.0", ".mlpackage", std::nullopt},
    {ManagedModel::sdxlTurbo, "sdxl-turbo", ".mlpackage", std::nullopt},
    {ManagedModel::sdTurbo, "sd-turbo", ".mlpackage", std::nullopt},
    {ManagedModel::realEsrganX4, "real-esrgan-x4", ".safetensors", std::nullopt},
};

const ManagedRow& rowOf(ManagedModel model) { return kManagedRows[static_cast<int>(model)]; }

const log::Logger& managerLog() {
  static const log::Logger logger(std::string(kAppBundleIdentifier), "ModelManager");
  return logger;
}

// Looks at the entry itself without following a link, so a dangling symlink still counts as
// present and gets removed. The error_code overload keeps a failed lookup from throwing.
bool pathPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

constexpr std::size_t kMaximumCachedIDs = 128;

}  // namespace

const std::vector<ManagedModel>& ManagedModels::allCases() {
  static const std::vector<ManagedModel> cases = [] {
    std::vector<ManagedModel> list;
    for (const auto& row : kManagedRows) list.push_back(row.model);
    return list;
  }();
  return cases;
}

std::string_view ManagedModels::rawValue(ManagedModel model) noexcept { return rowOf(model).raw; }
std::string_view ManagedModels::fileExtension(ManagedModel model) noexcept { return rowOf(model).extension; }
std::optional<std::string_view> ManagedModels::advertisedID(ManagedModel model) noexcept { return rowOf(model).advertised; }

std::optional<ManagedModel> ManagedModels::fromRaw(std::string_view text) noexcept {
  for (const auto& row : kManagedRows) {
    if (row.raw == text) return row.model;
  }
  return std::nullopt;
}

// The id is reported only if it is offered, its pin names the expected framework and repository,
// its file list is not empty and the store holds the snapshot complete. Otherwise the result is
// empty, not an error.
std::vector<std::string> WhisperSnapshotCache::cachedModelIDs(const std::optional<fs::path>& modelRoot) {
  static constexpr std::string_view kID = "whisper-large-v3-turbo";
  if (GeneratedOfferingPolicy::offeredModelIDs().count(kID) == 0) return {};
  const auto* pin = GeneratedOfferingPolicy::snapshotPin(kID);
  if (pin == nullptr || pin->framework != "MLXWhisper" || pin->repo != "mlx-community/whisper-large-v3-turbo-8bit") return {};
  const auto files = GeneratedOfferingPolicy::whisperCacheFiles().find(kID);
  if (files == GeneratedOfferingPolicy::whisperCacheFiles().end() || files->second.empty()) return {};
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (const auto& file : files->second) expected.emplace_back(file.path, file.bytes);
  if (!ModelSnapshotCache::isComplete(modelRoot, pin->framework, pin->treeSHA256, expected)) return {};
  return {std::string(kID)};
}

struct ModelManager::Downloads {
  mutable std::mutex lock;
  std::map<std::string, double> fractions;
  // Weak, so the handle returned by observeDownloads is what keeps a callback registered.
  std::vector<std::weak_ptr<std::function<void()>>> observers;
};

ModelManager::ModelManager(asio::any_io_executor executor, Options options)
    : exec::Actor(std::move(executor)), options_(std::move(options)), downloads_(std::make_shared<Downloads>()) {
  // The methods use the gate unchecked, so it must be set from here on. Code that has to share
  // leases with this manager must pass its own gate in.
  if (!options_.gate) options_.gate = ModelCacheAccess::make();
}

ModelManager::Options ModelManager::defaultOptions() {
  Options options;
  options.cacheRoot = files::xdgBaseFolder(files::XdgBase::data) / "Tolvane" / "Models";
  options.hubRoot = defaultHubCacheRoot();
  // Asked anew at each use, so a store that becomes available later is picked up. An exception
  // becomes "no root" and does not abort a listing.
  options.modelRoot = []() -> std::optional<fs::path> {
    try {
      return VerifiedModelStore::modelRoot(false);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  return options;
}

// Creates the folder on the way, so even a presence check brings it into being. A failure to
// create it is ignored here.
fs::path ModelManager::cacheRoot() const {
  std::error_code ignored;
  fs::create_directories(options_.cacheRoot, ignored);
  return options_.cacheRoot;
}

fs::path ModelManager::cacheURL(ManagedModel model) const {
  // The extension is appended as text because replace_extension would take ".0" for one:
  // "sdxl-base-1.0" must become "sdxl-base-1.0.mlpackage", not "sdxl-base-1.mlpackage".
  return cacheRoot() / (std::string(ManagedModels::rawValue(model)) + std::string(ManagedModels::fileExtension(model)));
}

fs::path ModelManager::receiptURL(ManagedModel model) const {
  return cacheRoot() / (std::string(ManagedModels::rawValue(model)) + ".sha256");
}

bool ModelManager::isCachedValid(ManagedModel model) const {
  return pathPresent(cacheURL(model)) && pathPresent(receiptURL(model));
}

std::optional<fs::path> ModelManager::storeRoot() const {
  return options_.modelRoot ? options_.modelRoot() : std::nullopt;
}

asio::awaitable<ModelManager::Lent> ModelManager::ensure(ManagedModel model) {
  // The lambda captures nothing: a coroutine copies its parameters into its frame, but captures
  // would die with the temporary lambda at the end of this statement. The other isolated calls
  // follow the same rule.
  return isolated([](ModelManager* self, ManagedModel m) -> asio::awaitable<Lent> {
    // Taken before the presence check, so no removal can fall between check and hand-over. If the
    // check throws, unwinding drops the lease.
    auto lease = self->options_.gate->beginUse();
    const fs::path url = self->cacheURL(m);
    if (!self->isCachedValid(m)) throw ModelError::downloadFailed("This legacy model is not offered for download.");
    // The lease goes to the caller: no removal can take the file while it is in use.
    co_return Lent{url, std::move(lease)};
  }(this, model));
}

asio::awaitable<bool> ModelManager::isCached(ManagedModel model) {
  return isolated([](ModelManager* self, ManagedModel m) -> asio::awaitable<bool> { co_return self->isCachedValid(m); }(
      this, model));
}

asio::awaitable<std::int64_t> ModelManager::bytesOnDisk(ManagedModel model) {
  return isolated([](ModelManager* self, ManagedModel m) -> asio::awaitable<std::int64_t> {
    co_return self->isCachedValid(m) ? DiskSpace::directorySize(self->cacheURL(m)) : 0;
  }(this, model));
}

asio::awaitable<std::optional<fs::file_time_type>> ModelManager::lastModified(ManagedModel model) {
  return isolated([](ModelManager* self, ManagedModel m) -> asio::awaitable<std::optional<fs::file_time_type>> {
    if (!self->isCachedValid(m)) co_return std::nullopt;
    // The receipt's time stands for the model's, not the package's.
    co_return MLXWeightsCache::lastModified(self->receiptURL(m));
  }(this, model));
}

std::int64_t ModelManager::removeManagedCache(ManagedModel model) {
  const fs::path url = cacheURL(model);
  const std::int64_t size = DiskSpace::directorySize(url);
  const fs::path receipt = receiptURL(model);
  // The receipt goes before the package: without it the model no longer counts as cached, so a
  // removal that breaks off halfway cannot leave a partial package that passes isCachedValid.
  if (pathPresent(receipt)) fs::remove(receipt);  // a failure is thrown before anything is posted
  std::exception_ptr failure;
  try {
    if (pathPresent(url)) fs::remove_all(url);
    if (pathPresent(url)) {
      throw fs::filesystem_error("the model is still there", url, std::make_error_code(std::errc::io_error));
    }
    managerLog().info("ModelManager evicted {}", ManagedModels::rawValue(model));
  } catch (...) {
    failure = std::current_exception();
  }
  // Called even when deleting the package failed, because the receipt is already gone and the
  // cached state may have changed. The error is rethrown afterwards.
  if (options_.cacheChanged) options_.cacheChanged();
  if (failure) std::rethrow_exception(failure);
  return size;
}

asio::awaitable<std::int64_t> ModelManager::evict(ManagedModel model) {
  return isolated([](ModelManager* self, ManagedModel m) -> asio::awaitable<std::int64_t> {
    // Throws while a use lease is open. Validity is not checked, so a leftover package or receipt
    // on its own is cleared too.
    auto lease = self->options_.gate->beginRemoval();
    co_return self->removeManagedCache(m);
  }(this, model));
}

asio::awaitable<std::vector<std::string>> ModelManager::cachedModels() {
  return isolated([](ModelManager* self) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (ManagedModel model : ManagedModels::allCases()) {
      if (auto advertised = ManagedModels::advertisedID(model); advertised && self->isCachedValid(model)) {
        ids.emplace_back(*advertised);
      }
    }
    const auto root = self->storeRoot();
    for (const auto& entry : MLXModelCatalog::availableEntries()) {
      if (MLXModelCache::status(entry, self->options_.hubRoot, root).isComplete) ids.push_back(entry.id);
    }
    for (auto& id : WhisperSnapshotCache::cachedModelIDs(root)) ids.push_back(std::move(id));
    // unique drops only equal neighbours, so the sort must come first. Cutting last keeps
    // duplicates from using up places: 130 ids with 3 repeats leave 127, and nothing is cut.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > kMaximumCachedIDs) ids.resize(kMaximumCachedIDs);
    co_return ids;
  }(this));
}

asio::awaitable<std::vector<std::string>> ModelManager::reconcileRetired(std::set<std::string> retired) {
  return isolated([](ModelManager* self, std::set<std::string> ids) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> removed;
    if (ids.empty()) co_return removed;
    std::shared_ptr<ModelCacheAccess::Lease> lease;
    try {
      lease = self->options_.gate->beginRemoval();
    } catch (const ModelCacheAccess::AccessError&) {
      // A refused lease ends the whole pass with an empty list instead of an error.
      co_return removed;
    }
    const auto root = self->storeRoot();
    for (const auto& entry : MLXModelCatalog::entries()) {
      if (ids.count(entry.id) == 0) continue;
      try {
        if (MLXModelCache::remove(entry, self->options_.hubRoot, root) > 0) removed.push_back(entry.id);
      } catch (const std::exception& error) {
        managerLog().error("reconcileRetired failed for {}: {}", entry.id, error.what());
      }
    }
    for (ManagedModel model : ManagedModels::allCases()) {
      const auto advertised = ManagedModels::advertisedID(model);
      // Matching is by advertised id, not raw value: "whisper-large-v3" retires the package named
      // "whisper-large-v3-turbo", and a row without an advertised id is never retired here.
      if (!advertised || ids.count(std::string(*advertised)) == 0 || !self->isCachedValid(model)) continue;
      try {
        self->removeManagedCache(model);
        removed.emplace_back(*advertised);
      } catch (const std::exception&) {
        managerLog().error("reconcileRetired failed for {}", *advertised);
      }
    }
    if (!removed.empty()) {
      managerLog().info("reconcileRetired removed {} retired model(s)", removed.size());
      // Covers the catalogue removals, for which the loop above makes no call; each managed
      // removal has already made its own.
      if (self->options_.cacheChanged) self->options_.cacheChanged();
    }
    co_return removed;
  }(this, std::move(retired)));
}

asio::awaitable<void> ModelManager::evictAll() {
  return isolated([](ModelManager* self) -> asio::awaitable<void> {
    auto lease = self->options_.gate->beginRemoval();
    for (ManagedModel model : ManagedModels::allCases()) self->removeManagedCache(model);
    // Reads the option directly because cacheRoot() would create the folder again. It must follow
    // the loop, whose path lookups do create it.
    if (pathPresent(self->options_.cacheRoot)) fs::remove_all(self->options_.cacheRoot);
    const auto root = self->storeRoot();
    for (const auto& entry : MLXModelCatalog::entries()) MLXModelCache::remove(entry, self->options_.hubRoot, root);
    // Every staged snapshot goes too, whatever framework or model it serves,
    // with any staging left behind; the lease keeps stages and jobs out.
    if (root) {
      const fs::path snapshots = *root / SharedModelStoreLayout::kSnapshotsName;
      if (pathPresent(snapshots)) fs::remove_all(snapshots);
    }
    managerLog().info("ModelManager removed recognized ManagedModel and MLX caches (reset app data)");
    if (self->options_.cacheChanged) self->options_.cacheChanged();
    co_return;
  }(this));
}

bool ModelManager::beginDownload(const std::string& modelID) {
  {
    std::lock_guard guard(downloads_->lock);
    // emplace leaves an existing entry alone, so a second start of a download at 0.4 returns
    // false, keeps 0.4 and notifies nobody.
    if (!downloads_->fractions.emplace(modelID, 0.0).second) return false;
  }
  downloadsChanged();
  return true;
}

void ModelManager::reportDownload(const std::string& modelID, double fraction) {
  {
    std::lock_guard guard(downloads_->lock);
    const auto found = downloads_->fractions.find(modelID);
    if (found == downloads_->fractions.end()) return;
    found->second = std::clamp(fraction, 0.0, 1.0);
  }
  downloadsChanged();
}

void ModelManager::endDownload(const std::string& modelID) {
  {
    std::lock_guard guard(downloads_->lock);
    if (downloads_->fractions.erase(modelID) == 0) return;
  }
  downloadsChanged();
}

std::map<std::string, double> ModelManager::downloads() const {
  std::lock_guard guard(downloads_->lock);
  return downloads_->fractions;
}

std::shared_ptr<void> ModelManager::observeDownloads(std::function<void()> changed) {
  auto held = std::make_shared<std::function<void()>>(std::move(changed));
  std::lock_guard guard(downloads_->lock);
  // Dropped handles are pruned at each registration, which keeps the list from growing without
  // end.
  std::erase_if(downloads_->observers, [](const auto& weak) { return weak.expired(); });
  downloads_->observers.push_back(held);
  return held;
}

void ModelManager::downloadsChanged() {
  // The strong copies keep each callback alive for this round even if its handle is dropped
  // meanwhile. They run after the lock is released, since a callback that calls downloads() would
  // otherwise lock the same non-recursive mutex twice.
  std::vector<std::shared_ptr<std::function<void()>>> observers;
  {
    std::lock_guard guard(downloads_->lock);
    for (const auto& weak : downloads_->observers) {
      if (auto held = weak.lock()) observers.push_back(std::move(held));
    }
  }
  for (const auto& observer : observers) (*observer)();
}

}  // namespace tolvane
