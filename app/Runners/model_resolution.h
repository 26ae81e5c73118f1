// Turns the model a job asks for into the pinned configuration the language-
// model runtime loads, or refuses with the text the job fails with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/Models/mlx_model_catalog.h"

namespace tolvane {

class ModelAutoDownloadPolicy;

struct MLXModelConfiguration {
  std::string identifier;  // the hub repository
  std::string revision;    // the pinned commit
  std::string defaultPrompt;
  friend bool operator==(const MLXModelConfiguration&, const MLXModelConfiguration&) = default;
};

namespace MLXModelResolution {

// Where complete copies are looked for when the owner turned automatic
// download off for a model.
struct Environment {
  const ModelAutoDownloadPolicy* autoDownload = nullptr;  // null: the app's policy
  std::filesystem::path hubRoot;                          // empty: the hub client's default cache
  std::optional<std::filesystem::path> modelRoot;         // empty: the shared store, when it can be had
};

// Throws RunnerError::executionFailed with the owner-facing text.
MLXModelConfiguration configuration(const std::optional<std::string>& requested, MLXModelKind kind,
                                    const std::string& defaultPrompt, const Environment& environment = {});
MLXModelConfiguration configuration(const std::optional<std::string>& requestedModelId,
                                    const std::optional<std::string>& payloadHint, MLXModelKind kind,
                                    const std::string& defaultPrompt, const Environment& environment = {});
// The available entries whose pinned snapshot is complete on disk.
std::vector<std::string> cachedIds(const Environment& environment = {});

}  // namespace MLXModelResolution

}  // namespace tolvane
