// Availability joins the compiled tables with the served catalogue, so it
// lives in its own library: the served catalogue itself reads the tables.
#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/served_catalog_store.h"

namespace tolvane {

std::vector<MLXCatalogEntry> MLXModelCatalog::availableEntries() {
  const auto& offered = GeneratedOfferingPolicy::offeredModelIDs();
  const ServedCatalogStore::IdSet retired = ServedCatalogStore::shared().retired();
  std::vector<MLXCatalogEntry> out;
  for (const MLXCatalogEntry& e : entries()) {
    if (offered.contains(e.id) && !retired.contains(e.id)) out.push_back(e);
  }
  return out;
}

std::optional<MLXCatalogEntry> MLXModelCatalog::entry(std::string_view id) {
  for (MLXCatalogEntry& e : availableEntries()) {
    if (e.id == id) return std::move(e);
  }
  return std::nullopt;
}

std::vector<std::string> MLXModelCatalog::ids(MLXModelKind kind) {
  std::vector<std::string> out;
  for (MLXCatalogEntry& e : availableEntries()) {
    if (e.kind == kind) out.push_back(std::move(e.id));
  }
  return out;
}

}  // namespace tolvane
