// The build's pinned catalogue of array-library models: for each model its
// catalogue id, model-hub repository, pinned commit and kind. Constant,
// built once on first use, safe to read from any thread.
#pragma once

#include <cstdint>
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

// The catalogue rows in table order. This table holds every row the build
// offers and the other rows whose columns are fixed so far; the remaining
// rows and the release's pinned revisions come with the catalogue itself.
const std::vector<MLXCatalogEntry>& entries();

}  // namespace MLXModelCatalog

}  // namespace tolvane
