/*
 * Collects the connection details of a running coordinator and router into one JSON object, then
 * writes it beside the target and renames it, so a reader polling the path does not see half a
 * document.
 */
#include "test-support/coordinator/coordinator_description.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "platform/json/strict_json.h"

namespace tolvane::testing {

bool writeCoordinatorDescription(const std::string& path, const TestCoordinator& coordinator,
                                 const TestRouter& router, const ControlPlaneAccount& account,
                                 const std::optional<LocalModelSupply>& models, bool namesAccount,
                                 const json::Json& testOffering) {
  json::Json description = json::Json::object();
  description["api_base"] = coordinator.baseUrl();
  description["api_port"] = coordinator.port();
  description["router_url"] = router.url();
  description["router_port"] = router.port();
  description["certificate_authorities"] = json::Json::array({coordinator.caCertificatePem(), router.caCertificatePem()});
  std::string keys = router.signer().routerKeyEnvironmentEntry();
  if (models) {
    // Both keys share one comma-separated string: the router's entry first, then the manifest's
    // "kid:base64".
    keys += "," + models->manifestKey;
    description["model_hub_port"] = models->hubPort;
  }
  description["router_keys"] = keys;
  if (!testOffering.empty()) description["test_offering"] = testOffering;
  if (namesAccount) {
    description["email"] = account.email;
    description["password"] = account.password;
  }
  const std::string temporary = path + ".partial";
  {
    // The mask applies to the whole process, so it is restored right after the open. A newly
    // created file gets 0666 & ~077 = 0600.
    const mode_t previous = ::umask(077);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    ::umask(previous);
    out << json::dump(description);
    // A failed open or write also shows up here, before the rename can replace an existing
    // description.
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace tolvane::testing
