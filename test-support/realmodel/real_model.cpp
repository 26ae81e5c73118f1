/*
 * Finds a repository's checkpoint by reading the JSON status that the fetch step left under the
 * model cache. The answer is either a snapshot whose folder exists or a reason for its absence,
 * and the skip-or-fail macro in the header acts on which one it gets.
 */
#include "test-support/realmodel/real_model.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace tolvane::testing {

// A variable set to the empty string counts as unset.
std::filesystem::path realModelCache() {
  if (const char* cache = std::getenv("TOLVANE_MODEL_CACHE"); cache && *cache) return cache;
  return TOLVANE_DEFAULT_MODEL_CACHE;
}

RealModelLookup lookUpRealModel(std::string_view repo) {
  RealModelLookup lookup;
  // The fetch step names the file after the repository, "/" written as "__".
  std::string file;
  // "ZhengPeng7/BiRefNet" gives "ZhengPeng7__BiRefNet.json", one flat file name with no subfolder.
  for (char c : repo) file += c == '/' ? std::string("__") : std::string(1, c);
  const auto status = realModelCache() / "status" / (file + ".json");
  std::ifstream in(status);
  if (!in) {
    lookup.reason = "no fetch status for " + std::string(repo) + " at " + status.string() +
                    ": run the RealModelFetch test (ctest -L realmodel) or scripts/fetch-models.sh, and list the "
                    "repository in test-support/realmodel/models.txt";
    return lookup;
  }
  // Without exceptions, malformed text yields a discarded value, which is no object and so takes
  // the branch below.
  const auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("status")) {
    lookup.reason = "unreadable fetch status " + status.string();
    return lookup;
  }
  const std::string state = json.value("status", "");
  if (state == "served") {
    lookup.snapshot = RealModelSnapshot{std::string(repo), json.value("commit", ""), json.value("path", "")};
    // The status can outlive its folder. Dropping the snapshot while notServed stays false makes
    // the test fail, not skip.
    if (!std::filesystem::is_directory(lookup.snapshot->folder)) {
      lookup.reason = "the fetched snapshot of " + std::string(repo) + " is gone: " + lookup.snapshot->folder.string();
      lookup.snapshot.reset();
    }
    return lookup;
  }
  lookup.notServed = state == "not_served";
  lookup.reason = json.value("message", "fetch of " + std::string(repo) + " " + state);
  return lookup;
}

}  // namespace tolvane::testing
