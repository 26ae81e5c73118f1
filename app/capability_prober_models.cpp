#include <algorithm>

#include "app/Execution/parakeet_contract.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/served_catalog_store.h"
#include "app/Runners/whisper_variant.h"
#include "app/capability_prober.h"

namespace tolvane {
namespace {

// A catalogued language or vision-language model runs only where its
// verified resource profile exists for the pinned revision and this machine
// meets it; other ids need no such check.
bool fitsThisMachine(const std::string& id, const HostCompute& host) {
  const std::optional<MLXCatalogEntry> entry = MLXModelCatalog::entry(id);
  if (!entry || (entry->kind != MLXModelKind::llm && entry->kind != MLXModelKind::vlm)) return true;
  const ModelResourceProfile* profile = GeneratedModelResourceProfiles::profile(id);
  if (profile == nullptr || profile->revision != entry->revision) return false;
  return !hardwareBlockReason(*profile, host).has_value();
}

}  // namespace

std::vector<std::string> CapabilityProber::resolvableModelIds(const HostCompute& host) {
  using Family = ServedCatalogStore::Family;
  // The fine-tune and vision families are not models a job names.
  static constexpr Family kFamilies[] = {
      Family::mlxLLM,     Family::mlxVLM,   Family::mlxEmbed,    Family::mlxRerank,     Family::mlxSpeech,
      Family::mlxImage,   Family::sdMLXImage, Family::mlxVideo, Family::mlxImageGen, Family::mlxBgRemove,
      Family::mlxWhisper,
  };
  const ServedCatalogStore& store = ServedCatalogStore::shared();
  std::vector<std::string> ids;
  for (const Family family : kFamilies) {
    for (const auto& id : store.verified(family)) ids.push_back(id);
  }
  for (const auto& [id, variant] : WhisperVariant::byCatalogId()) ids.push_back(id);
  for (const std::string_view id : XPCParakeetASRRequest::supportedModelIDs) ids.emplace_back(id);
  ids.emplace_back("apple-nl-en-300d");

  const auto& offered = GeneratedOfferingPolicy::offeredModelIDs();
  std::erase_if(ids, [&](const std::string& id) { return offered.count(id) == 0 || !fitsThisMachine(id, host); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace tolvane
