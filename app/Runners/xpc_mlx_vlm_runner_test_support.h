// The tiny generated vision-language model as the runner tests install it:
// a pinned hub-cache copy to stage from, an entry of the signed model
// manifest that offers it, and the runner's environment around it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/Execution/contract_conventions.h"
#include "app/Models/mlx_model_cache.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_mlx_vlm_runner.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"
#include "compute-service/spawned_service_test_support.h"

namespace tolvane::testing {

// The tiny model has the GLM-OCR layout; this pinned id gives it its memory
// profile in the service and its image-first chat layout.
inline constexpr char kTinyVLMCatalogID[] = "glm-ocr";

inline const MLXCatalogEntry& tinyVLMCatalogEntry() {
  static const MLXCatalogEntry entry = *MLXModelCatalog::entry(kTinyVLMCatalogID);
  return entry;
}

// A 12 x 10 picture with a colour gradient, the runner tests' plain image.
inline std::vector<std::uint8_t> gradientPNG() {
  return vlm::testing::png(12, 10, [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20), 40};
  });
}

struct InstalledTinyVLM {
  json::Json entry;                      // of the signed model manifest, workload "mlx_vlm"
  std::filesystem::path storeSnapshot;   // where staging puts it; absent at first
};

// Writes the model, copies it to the pinned hub-cache place under
// `store.dir() / "hub"` and offers it in the manifest entry.
inline InstalledTinyVLM installTinyVLM(const SpawnedServiceStore& store) {
  namespace fs = std::filesystem;
  const fs::path model = store.dir() / "model";
  vlm::testing::writeTinyVisionModel(model.string());
  const MLXCatalogEntry& pinned = tinyVLMCatalogEntry();
  const fs::path hub = *MLXWeightsCache::snapshotDirectory(store.dir() / "hub", pinned.repo, pinned.revision);
  fs::create_directories(hub.parent_path());
  fs::copy(model, hub, fs::copy_options::recursive);
  InstalledTinyVLM installed;
  installed.entry = store.addSnapshot(model, "MLXVLM", kTinyVLMCatalogID, "mlx_vlm");
  installed.entry["supply"]["repo"] = pinned.repo;
  installed.entry["supply"]["revision"] = pinned.revision;
  installed.storeSnapshot =
      VerifiedModelStore::hostSnapshotDestination("MLXVLM", installed.entry["supply"]["tree_sha256"].get<std::string>());
  fs::remove_all(installed.storeSnapshot);
  return installed;
}

// The runner on this machine's stand-ins: the given service and manifest,
// the tiny model's catalogue row beside a chat row, ids resolved in any
// letter case (as an alias would be), 64 GiB and 8 cores, downloads allowed
// from 127.0.0.1 into `root / "tasks"`, input files in `root / "vlm-inputs"`.
inline SignedModelRunnerEnvironment tinyVLMEnvironment(ComputeServiceConnector connect,
                                                  std::shared_ptr<SignedManifest> manifest,
                                                  const std::filesystem::path& root) {
  static const std::vector<MLXCatalogEntry> catalog{
      tinyVLMCatalogEntry(), {"some-chat", "org/chat", std::string(40, 'b'), MLXModelKind::llm, 8, 1}};
  SignedModelRunnerEnvironment env;
  env.connect = std::move(connect);
  env.manifest = std::move(manifest);
  env.availableEntries = [] { return catalog; };
  env.configuration = [](const std::optional<std::string>& requested, const std::optional<std::string>&,
                         const std::string& prompt) {
    for (const auto& e : catalog)
      if (requested && contracts::asciiLowercase(*requested) == e.id)
        return MLXModelConfiguration{e.repo, e.revision, prompt};
    throw RunnerError::executionFailed("unknown model");
  };
  env.servedIDs = [] { return std::set<std::string>{kTinyVLMCatalogID}; };
  env.host = HostCompute{64LL << 30, 0, 8};
  env.hubCacheRoot = root / "hub";
  env.temporaryDirectory = root / "vlm-inputs";
  std::filesystem::create_directories(env.temporaryDirectory);
  TrustedDownload::Options options;
  options.devHostAllowlist = {"127.0.0.1", "localhost"};
  options.scratchRoot = root / "tasks";
  options.clock = exec::systemClock();
  env.download = std::make_shared<TrustedDownload>(std::move(options));
  return env;
}

}  // namespace tolvane::testing
