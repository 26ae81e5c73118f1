// What this build offers to the marketplace: the workload ids it may
// advertise and the model ids it may run for each. Constant tables compiled
// into the build; they never change at run time.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::GeneratedOfferingPolicy {

using IdSet = std::set<std::string, std::less<>>;

// The ten offered workload ids.
const IdSet& offeredWorkloadIDs();
// Auxiliary workload ids reviewed for offering; empty in this build.
const IdSet& reviewedAuxiliaryRuntimeIDs();
// The 33 offered model ids: the union of the sets below.
const IdSet& offeredModelIDs();
// Offered workload id -> offered model ids; its keys are offeredWorkloadIDs().
const std::map<std::string, IdSet, std::less<>>& offeredModelIDsByWorkloadID();

#if TOLVANE_TESTING
// Test builds only: offers `workload` for `models` as well, for the rest of
// the process, so an end-to-end test can run a workload this build does not
// offer. Call it before anything else runs (the tables are read without a lock).
void offerForTesting(const std::string& workload, const IdSet& models);
#endif

// The exact snapshot a model's files must be: framework label of the shared
// model store, hub repository, pinned commit (40 lower-case hex) and tree
// digest (64 lower-case hex).
struct SnapshotPin {
  std::string framework;
  std::string repo;
  std::string revision;
  std::string treeSHA256;
  friend bool operator==(const SnapshotPin&, const SnapshotPin&) = default;
};
// The 67 pins, by model id.
const std::map<std::string, SnapshotPin, std::less<>>& modelCacheSnapshots();
const SnapshotPin* snapshotPin(std::string_view modelID);
#if TOLVANE_TESTING
// Test builds only: the tree digest a model's pin names instead of the
// build's, for a small model a test serves in its place; none restores it.
void setTestingTreeSHA256(const std::string& modelID, std::optional<std::string> treeSHA256);
// Test builds only: a whole pin for a model id (a test catalogue row of a
// model the hub serves); none removes it.
void setTestingPin(const std::string& modelID, std::optional<SnapshotPin> pin);
#endif

struct ExpectedFile {
  std::string path;
  std::int64_t bytes = 0;
};
// The files a complete Whisper snapshot holds, in order, by model id.
const std::map<std::string, std::vector<ExpectedFile>, std::less<>>& whisperCacheFiles();

}  // namespace tolvane::GeneratedOfferingPolicy
