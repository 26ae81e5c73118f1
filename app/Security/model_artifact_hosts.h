// The places model material may come from: the maker's API host (content-
// addressed copies), its download host (licences), and the public model hub
// with the delivery hosts it redirects to. Deployment settings compiled in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

struct ModelArtifactHosts {
  std::string makerApiHost;       // "/v1/model-artifacts/<sha256>"
  std::string makerDownloadHost;  // "/model-licenses/<name>"
  std::string hubMainDomain;      // model API and per-revision file paths
  std::string hubShortDomain;     // two labels; delivery hosts lie under it
  std::string largeFileLabel;     // <label>.<short> or <label>-*.<short>
  std::string chunkStoreLabel;    // *.<label>.<short>
  std::string regionalLabel;      // <a>.<b>.<label>.<short>
  // Test builds only: every connection goes to 127.0.0.1 on this port, and
  // host names are not looked up. 0 in release builds and by default.
  std::uint16_t testingConnectPort = 0;

  // The deployment's values, or the testing override when one is set.
  static ModelArtifactHosts current();
  static ModelArtifactHosts deployment();
#if TOLVANE_TESTING
  // Names under ".test" (never resolvable) pointed at a local hub on `port`.
  static ModelArtifactHosts forLocalHub(std::uint16_t port);
  static void setTestingOverride(std::optional<ModelArtifactHosts> hosts);
#endif
};

}  // namespace tolvane
