// Runs at most one coordinator-requested background download of a catalogue
// model at a time, and refuses a model's prefetches for 24 hours after one of
// them failed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/Models/mlx_model_catalog.h"
#include "platform/exec/actor.h"
#include "platform/exec/clock.h"

namespace tolvane {

class ServedCatalogStore;
class ModelAutoDownloadPolicy;

enum class ModelPrefetchDecision { start, notIdle, alreadyPrefetching, notEligible, autoDownloadDisabled, backingOff };

class ModelPrefetcher : public exec::Actor {
 public:
  static constexpr std::chrono::seconds kBackOff{86'400};

  struct Options {
    std::shared_ptr<exec::Clock> clock;  // required
    const ServedCatalogStore* servedCatalog = nullptr;        // null: the app's store
    const ModelAutoDownloadPolicy* autoDownload = nullptr;    // null: the app's policy
    // The background download; true when it succeeded.
    std::function<asio::awaitable<bool>(MLXCatalogEntry)> download;
  };

  ModelPrefetcher(asio::any_io_executor executor, Options options);

  asio::awaitable<ModelPrefetchDecision> request(std::string modelID, bool idle);
  // The model being prefetched, if any.
  asio::awaitable<std::optional<std::string>> inFlight();

 private:
  asio::awaitable<void> finish(std::string modelID, bool succeeded);
  Options options_;
  std::optional<std::string> inFlight_;
  std::map<std::string, exec::WallTime> refusedUntil_;
};

}  // namespace tolvane
