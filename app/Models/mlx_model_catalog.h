// The build's pinned catalogue of array-library models: for each model its
// catalogue id, model-hub repository, pinned commit and kind. Constant,
// built once on first use, safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

enum class MLXModelKind { llm, vlm, embedding, rerank };

std::string_view wireName(MLXModelKind kind) noexcept;
std::optional<MLXModelKind> mlxModelKindFromWire(std::string_view text) noexcept;

struct MLXCatalogEntry {
  std::string id;        // lower case, unique in the table
  std::string repo;      // organisation/name on the model hub
  std::string revision;  // 40 lower-case hex digits
  MLXModelKind kind = MLXModelKind::llm;
  std::int64_t minMemoryGB = 0;
  double weightsGB = 0;

  friend bool operator==(const MLXCatalogEntry&, const MLXCatalogEntry&) = default;
};

namespace MLXModelCatalog {

// All catalogue rows in table order, offered or not; lookups take the first
// match. Revisions are the release's pins.
const std::vector<MLXCatalogEntry>& entries();
#if TOLVANE_TESTING
// Test builds only: appends a row for the rest of the process (a model the
// hub serves in place of the build's); call it before anything else runs.
void addForTesting(MLXCatalogEntry entry);
#endif

// Lower-case alias -> catalogue id. Every target is an offered id.
const std::map<std::string, std::string, std::less<>>& aliases();

// The model a job of this kind runs when it names none; always offered.
std::string_view defaultModelID(MLXModelKind kind) noexcept;

// The one label under which a kind's snapshots are stored and served,
// shared by the app and the compute service.
std::string_view frameworkLabel(MLXModelKind kind) noexcept;

// The rows the build offers and the served catalogue has not retired, in
// table order; recomputed on every call so a retirement applies at once.
std::vector<MLXCatalogEntry> availableEntries();
// The first available entry with exactly this id.
std::optional<MLXCatalogEntry> entry(std::string_view id);
// The ids of the available entries of a kind, in table order.
std::vector<std::string> ids(MLXModelKind kind);

}  // namespace MLXModelCatalog

}  // namespace tolvane
