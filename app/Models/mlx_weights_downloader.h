// Fetches a catalogue model's weights ahead of any job: the snapshot the
// signed model manifest describes, checked against the catalogue's pin, is
// staged into the verified store (seeded from the hub cache when a copy is
// there), with up to three attempts on transient network failures.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_resource_profile.h"
#include "app/Models/model_snapshot_stager.h"
#include "platform/exec/asio.h"
#include "platform/exec/task_context.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class ModelCacheAccess;
class SignedManifest;

namespace MLXWeightsDownloader {

inline constexpr int kMaximumAttempts = 3;

struct Environment {
  // The verified manifest payload (max age 120 s, time-out 10 s, forced
  // refresh), or nothing when none can be had.
  std::function<asio::awaitable<std::optional<json::Json>>(exec::TaskContext)> verifiedManifestPayload;
  ModelCacheAccess* gate = nullptr;          // null: the app's gate
  std::filesystem::path hubRoot;             // empty: the hub client's default cache
  std::filesystem::path modelRoot;           // empty: the shared model store
  std::optional<HostCompute> host;           // empty: this machine
  ModelSnapshotStager::TransferLimits limits;
  std::function<void()> cacheChanged;        // posted after a success
};

// The manifest reader of the app's signed-manifest service.
std::function<asio::awaitable<std::optional<json::Json>>(exec::TaskContext)> manifestReader(SignedManifest& manifest);
// The same, keeping the service alive as long as the reader.
std::function<asio::awaitable<std::optional<json::Json>>(exec::TaskContext)> manifestReader(
    std::shared_ptr<SignedManifest> manifest);

// Returns when the model's verified snapshot is in place; throws otherwise.
// `progress` receives fractions from 0 to 1.
asio::awaitable<void> preDownload(exec::TaskContext context, MLXCatalogEntry entry,
                                  std::function<void(double)> progress, Environment environment);

}  // namespace MLXWeightsDownloader

}  // namespace tolvane
