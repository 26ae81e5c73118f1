// A model snapshot as the coordinator publishes it: each file served on the
// model hub at its per-revision path, and the signed manifest's "models" row
// that names them with their digests and the tree digest.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/json/strict_json.h"
#include "test-support/coordinator/model_hub_routes.h"

namespace tolvane::testing {

struct HubSnapshot {
  std::string id;          // the catalogue id the row names
  std::string workloadID;  // "mlx_llm", ...
  std::string framework;   // "MLXLLM", ...
  std::string repo;
  std::string revision;
  std::map<std::string, std::string> files;  // path -> content

  // Every regular file under `directory`, by its path relative to it.
  static HubSnapshot fromFolder(const std::filesystem::path& directory, std::string id, std::string workloadID,
                                std::string framework, std::string repo, std::string revision);

  std::string hubPath(const std::string& file) const;
  std::string treeSHA256() const;
  std::int64_t totalBytes() const;
  json::Json manifestRow() const;
  // Serves every file on `hub`.
  void serveOn(ModelHubRoutes& hub) const;
};

}  // namespace tolvane::testing
