#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tolvane::testing {

// A published checkpoint as the fetch step (scripts/fetch-models.sh, the
// RealModelFetch test) left it in the model cache.
struct RealModelSnapshot {
  std::string repo;
  std::string commit;            // the hub's main commit when it was fetched
  std::filesystem::path folder;  // the snapshot's files
};

// What the fetch step found for one repository: the snapshot, or why there is
// none. `notServed` is the hub's 403/404 (a skip); anything else is a failure.
struct RealModelLookup {
  std::optional<RealModelSnapshot> snapshot;
  bool notServed = false;
  std::string reason;
};

// The model cache the fetch step writes: TOLVANE_MODEL_CACHE, else the one
// this build was configured with.
std::filesystem::path realModelCache();

RealModelLookup lookUpRealModel(std::string_view repo);

}  // namespace tolvane::testing

// Declares `const RealModelSnapshot& name` for `repo`, skipping the test with
// the hub's answer when it does not serve the model and failing it on any
// other fault (a failed or missing fetch). Use inside a TEST body.
#define TOLVANE_REAL_MODEL_OR_SKIP(name, repo)                                         \
  const auto name##_lookup = ::tolvane::testing::lookUpRealModel(repo);                \
  if (!name##_lookup.snapshot) {                                                       \
    if (name##_lookup.notServed) GTEST_SKIP() << name##_lookup.reason;                 \
    FAIL() << name##_lookup.reason;                                                    \
  }                                                                                    \
  const ::tolvane::testing::RealModelSnapshot& name = *name##_lookup.snapshot
