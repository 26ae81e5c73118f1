// What the model-hub runners of the compute service (chat, vision-language)
// share: the app around them, with empty members taking the app's own, and
// the checks of a signed model authorisation they repeat after staging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Execution/compute_service_link.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Models/model_resolution.h"
#include "app/Models/model_resource_profile.h"
#include "app/Security/model_snapshot_descriptor.h"
#include "app/Security/signed_manifest.h"
#include "app/provider_execution_policy.h"
#include "platform/exec/clock.h"

namespace tolvane {

class ModelCacheAccess;
class TrustedDownload;

struct MLXRunnerEnvironment {
  ComputeServiceConnector connect;
  std::shared_ptr<SignedManifest> manifest;  // the app's one instance; required
  OfferingTables offering;
  // The available catalogue rows, in table order.
  std::function<std::vector<MLXCatalogEntry>()> availableEntries;
  // The model a request names (requested id, payload hint) resolved to its hub
  // repository; throws the owner-facing refusal.
  std::function<MLXModelConfiguration(const std::optional<std::string>&, const std::optional<std::string>&,
                                      const std::string& defaultPrompt)>
      configuration;
  std::optional<HostCompute> host;
  std::filesystem::path hubCacheRoot;
  std::shared_ptr<ModelCacheAccess> cacheGate;
  std::shared_ptr<const TrustedDownload> download;

  // Fills the empty members with the app's own, resolving models of `kind`.
  void fillDefaults(MLXModelKind kind);
};

namespace MLXRunnerAuthorization {

std::int64_t millisecondsSince(const exec::Clock& clock, exec::MonotonicTime start);
// Whether the document was fetched and signed recently enough to use again.
bool isRecent(const SignedManifest::Document& document, const exec::Clock& clock);
// Whether a fresh document still names exactly the staged snapshot: same
// framework, repository, revision, files, size and tree digest.
bool stillAuthorizes(const SignedManifest::Document& fresh, const ModelSnapshotDescriptor& staged,
                     const std::string& modelID, const std::string& workloadID);

}  // namespace MLXRunnerAuthorization
}  // namespace tolvane
