#pragma once

#include <filesystem>
#include <string>

#include "platform/json/strict_json.h"
#include "test-support/coordinator/model_hub_routes.h"

namespace tolvane::testing {

// Serves every file under `directory` on `hub` at its per-revision path
// ("/<repo>/resolve/<revision>/<path>") and returns the manifest's "supply"
// object of that snapshot (kind, framework, repo, revision, tree digest,
// files in path order).
json::Json publishSnapshotFolder(const std::filesystem::path& directory, ModelHubRoutes& hub,
                                 const std::string& framework, const std::string& repo, const std::string& revision);

}  // namespace tolvane::testing
