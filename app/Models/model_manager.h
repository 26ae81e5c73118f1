// The models the app keeps in its own cache folder (speech, embedding, image
// and upscaling packages) beside a receipt each; which are present, handing a
// present one to a runner under a use lease, and removals: one model, the
// coordinator's retired ones, or everything when the owner resets app data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/Models/model_cache_access.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/actor.h"

namespace tolvane {

enum class ManagedModel {
  whisperTiny,
  whisperBase,
  whisperLargeV3Turbo,
  embeddingGemma300M,
  sdxlBase,
  sdxlTurbo,
  sdTurbo,
  realEsrganX4
};

namespace ManagedModels {
const std::vector<ManagedModel>& allCases();
std::string_view rawValue(ManagedModel model) noexcept;
std::optional<ManagedModel> fromRaw(std::string_view text) noexcept;
std::string_view fileExtension(ManagedModel model) noexcept;
// The id a cached model contributes to the capability profile, if any.
std::optional<std::string_view> advertisedID(ManagedModel model) noexcept;
}  // namespace ManagedModels

// Speech models staged as signed snapshots in the shared store: "whisper-large-v3-turbo"
// when its pinned snapshot is complete there, else nothing.
namespace WhisperSnapshotCache {
std::vector<std::string> cachedModelIDs(const std::optional<std::filesystem::path>& modelRoot);
}

class ModelManager : public exec::Actor {
 public:
  class ModelError : public DomainError {
   public:
    explicit ModelError(const std::string& description) : DomainError(error_domain::kModelManager, 0, description) {}
    static ModelError downloadFailed(const std::string& text) { return ModelError("Model download failed: " + text); }
  };

  struct Options {
    std::filesystem::path cacheRoot;  // "<XDG data>/Tolvane/Models"
    std::filesystem::path hubRoot;    // the hub client's cache
    // The shared store root, or nothing when it is unavailable.
    std::function<std::optional<std::filesystem::path>()> modelRoot;
    std::shared_ptr<ModelCacheAccess> gate;
    std::function<void()> cacheChanged;  // "tv.modelCacheChanged"
  };

  // A present model's file and the use lease that keeps it from being removed
  // until the caller drops it.
  struct Lent {
    std::filesystem::path path;
    std::shared_ptr<ModelCacheAccess::Lease> lease;
  };

  ModelManager(asio::any_io_executor executor, Options options);
  static Options defaultOptions();

  asio::awaitable<Lent> ensure(ManagedModel model);
  asio::awaitable<bool> isCached(ManagedModel model);
  asio::awaitable<std::int64_t> bytesOnDisk(ManagedModel model);
  asio::awaitable<std::optional<std::filesystem::file_time_type>> lastModified(ManagedModel model);
  asio::awaitable<std::int64_t> evict(ManagedModel model);
  // Sorted, without duplicates, at most 128.
  asio::awaitable<std::vector<std::string>> cachedModels();
  asio::awaitable<std::vector<std::string>> reconcileRetired(std::set<std::string> retired);
  // Removes every managed model, the cache folder, every catalogue model's
  // caches and every staged snapshot of the shared store.
  asio::awaitable<void> evictAll();

  // The catalogue downloads in flight, by model id, with their fractions,
  // whoever started them: a models page shows them again when it is opened
  // while one runs. Any thread; observers run on the reporting thread.
  // Whether the download was not running yet (it now is, at 0).
  bool beginDownload(const std::string& modelID);
  // Moves a running download's fraction (clamped to 0..1); none after it ended.
  void reportDownload(const std::string& modelID, double fraction);
  void endDownload(const std::string& modelID);
  std::map<std::string, double> downloads() const;
  // `changed` runs after each change until the handle is dropped.
  std::shared_ptr<void> observeDownloads(std::function<void()> changed);

 private:
  std::filesystem::path cacheRoot() const;
  std::filesystem::path cacheURL(ManagedModel model) const;
  std::filesystem::path receiptURL(ManagedModel model) const;
  bool isCachedValid(ManagedModel model) const;
  std::int64_t removeManagedCache(ManagedModel model);
  std::optional<std::filesystem::path> storeRoot() const;

  void downloadsChanged();

  Options options_;
  struct Downloads;
  std::shared_ptr<Downloads> downloads_;
};

}  // namespace tolvane
