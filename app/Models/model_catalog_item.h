// One row of the models pane: a managed model or a catalogue model, turned
// into the texts the pane shows, with its download and delete routed to the
// right cache code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/Models/disk_space.h"
#include "app/Models/mlx_model_cache.h"
#include "app/Models/mlx_weights_downloader.h"
#include "app/Models/model_manager.h"
#include "platform/error/domain_error.h"

namespace tolvane {

class ModelCatalogItem {
 public:
  using Row = std::variant<ManagedModel, MLXCatalogEntry>;

  struct Environment {
    ModelManager* manager = nullptr;              // managed rows
    std::shared_ptr<ModelCacheAccess> gate;       // null: the app's gate
    std::filesystem::path hubRoot;                // empty: the hub client's default cache
    std::function<std::optional<std::filesystem::path>()> modelRoot;  // null: the shared store, not created
    std::function<void()> cacheChanged;
    MLXWeightsDownloader::Environment downloader;
    std::optional<HostCompute> host;              // null: this machine
    const DiskSpace::VolumeProbe* volumes = nullptr;  // null: the system's
  };

  // Refused download of a row that is not offered.
  class OfferingError : public DomainError {
   public:
    OfferingError() : DomainError(domain(), 1, "This model is not currently offered.") {}
    static std::string domain();  // "<maker prefix>.offering"; the code is 1
  };

  explicit ModelCatalogItem(Row row) : row_(std::move(row)) {}

  static std::vector<ModelCatalogItem> all();
  static std::vector<ModelCatalogItem> cacheInspectable();

  std::string id() const;
  std::string cacheIdentity() const;
  std::string resourceSummary() const;
  std::optional<std::string> downloadBlockReason(bool checkStorage, const Environment& environment) const;
  asio::awaitable<MLXModelCache::Status> diskStatus(Environment environment) const;
  asio::awaitable<std::int64_t> remove(Environment environment) const;
  asio::awaitable<void> download(exec::TaskContext context, std::function<void(double)> progress,
                                 Environment environment) const;
  const Row& row() const { return row_; }

 private:
  Row row_;
};

}  // namespace tolvane
