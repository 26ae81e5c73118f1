/*
 * Supplies the host names for model material as a copy of the compiled-in deployment values. In
 * testing builds current() first looks for an override, kept with its lock in function-level
 * statics, and falls back to the deployment values when none is set.
 */
#include "app/Security/model_artifact_hosts.h"

#include <mutex>

namespace tolvane {

#if TOLVANE_TESTING
namespace {

std::mutex& overrideLock() {
  static std::mutex lock;
  return lock;
}

std::optional<ModelArtifactHosts>& overrideHosts() {
  static std::optional<ModelArtifactHosts> hosts;
  return hosts;
}

}  // namespace
#endif

ModelArtifactHosts ModelArtifactHosts::deployment() {
  return {"api.tolvane.net", "downloads.tolvane.net", "huggingface.co", "hf.co", "cdn-lfs", "xethub", "cas", 0};
}

ModelArtifactHosts ModelArtifactHosts::current() {
#if TOLVANE_TESTING
  // The copy to return is made while the lock is held, so a concurrent change of the override
  // cannot tear it.
  std::lock_guard guard(overrideLock());
  if (overrideHosts()) return *overrideHosts();
#endif
  return deployment();
}

#if TOLVANE_TESTING
ModelArtifactHosts ModelArtifactHosts::forLocalHub(std::uint16_t port) {
  return {"api.tolvane.test", "downloads.tolvane.test", "huggingface.test", "hf.test", "cdn-lfs", "xethub", "cas",
          port};
}

void ModelArtifactHosts::setTestingOverride(std::optional<ModelArtifactHosts> hosts) {
  std::lock_guard guard(overrideLock());
  overrideHosts() = std::move(hosts);
}
#endif

}  // namespace tolvane
