// The local model hub as the host's model end-to-end tests set it up: the
// coordinator's signed model manifest lists the test's entries (its signer
// trusted as a router key), model artifacts are fetched from the local hub,
// and no served catalogue is applied yet. A test undoes the hosts with
// ModelArtifactHosts::setTestingOverride(std::nullopt) in its TearDown.
#pragma once

#include <cstdint>

#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "platform/json/strict_json.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {

inline void serveModelsFromLocalHub(ManifestRoutes& manifest, json::Json entries, std::uint16_t hubPort) {
  manifest.signer().trustAsRouterKey();
  manifest.setPayload({{"models", std::move(entries)}});
  ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(hubPort));
  ServedCatalogStore::shared().apply(json::Json::object());
}

}  // namespace tolvane::testing
