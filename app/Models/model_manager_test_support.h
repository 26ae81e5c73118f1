// Tests: a model manager whose caches all lie in one temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/Models/model_manager.h"

namespace tolvane::testing {

inline ModelManager::Options managerOptionsIn(const std::filesystem::path& folder, std::shared_ptr<ModelCacheAccess> gate,
                                              std::function<void()> cacheChanged = nullptr) {
  ModelManager::Options options;
  options.cacheRoot = folder / "Models";
  options.hubRoot = folder / "hub";
  options.modelRoot = [folder]() -> std::optional<std::filesystem::path> { return folder / "VerifiedModels"; };
  options.gate = std::move(gate);
  options.cacheChanged = std::move(cacheChanged);
  return options;
}

}  // namespace tolvane::testing
