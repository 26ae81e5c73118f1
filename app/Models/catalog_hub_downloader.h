// Fetches a catalogue model's pinned snapshot into the model hub's cache for
// a language-model runtime that runs inside the app's own process. Jobs load
// models in the compute service instead; only in-process runners use this.
// Whatever revision the runtime asks for, only the catalogue's pin is fetched.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Models/disk_space.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_artifact_hub_client.h"
#include "app/Models/model_resource_profile.h"
#include "platform/exec/asio.h"
#include "platform/exec/task_context.h"

namespace tolvane {

class CatalogHuggingFaceDownloader {
 public:
  struct Environment {
    ModelArtifactHubClient client = ModelArtifactHubClient::make();
    // The catalogue rows offered now; MLXModelCatalog::availableEntries when empty.
    std::function<std::vector<MLXCatalogEntry>()> availableEntries;
    std::optional<HostCompute> host;  // this machine when empty
    const DiskSpace::VolumeProbe* volumes = nullptr;  // the system's when null
  };

  explicit CatalogHuggingFaceDownloader(Environment environment) : environment_(std::move(environment)) {}

  // `id` is a repository id of the catalogue. Throws the network policy's
  // invalidModelRepository / invalidModelRevision and its other refusals,
  // ModelResourceProfile::AdmissionError (no current profile, hardware below
  // it, or no disk space), and the hub client's errors. `useLatest` is
  // ignored. Space is reserved only when the pinned snapshot is not already
  // complete in the hub cache, and never outlives the call.
  asio::awaitable<std::filesystem::path> download(exec::TaskContext context, std::string id,
                                                  std::optional<std::string> revision, std::vector<std::string> patterns,
                                                  bool useLatest, std::function<void(double)> progress);

 private:
  Environment environment_;
};

namespace MLXLoader {
// The process-wide downloader on the policy-restricted hub client, built on first use.
CatalogHuggingFaceDownloader& downloader();
}  // namespace MLXLoader

}  // namespace tolvane
