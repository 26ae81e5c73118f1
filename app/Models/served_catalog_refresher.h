#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/Models/served_catalog_store.h"
#include "app/Security/signed_manifest.h"

namespace tolvane {

// Ties the signed manifest and the served catalogue together: fetches a
// fresh manifest, applies it, and evicts retired models from the local model
// cache. The provider engine calls it at start and every hour; a fetch
// failure leaves the last applied catalogue in force.
class ServedCatalogRefresher {
 public:
  struct Result {
    bool changed = false;
    std::vector<std::string> rejectedRows;
    std::vector<std::string> evictedModelIDs;  // removed from the local cache
  };

  // Removes the local files of the given retired models and answers the ids
  // it removed (the model manager's reconciliation).
  using ReconcileRetired = std::function<std::vector<std::string>(const std::set<std::string>& retired)>;
  // The same, suspending its caller (the model manager's actor).
  using ReconcileRetiredAsync = std::function<asio::awaitable<std::vector<std::string>>(std::set<std::string> retired)>;

  ServedCatalogRefresher(SignedManifest& manifest, ServedCatalogStore& store, ReconcileRetired reconcileRetired);
  static ServedCatalogRefresher reconciling(SignedManifest& manifest, ServedCatalogStore& store,
                                            ReconcileRetiredAsync reconcileRetired) {
    return ServedCatalogRefresher(manifest, store, std::move(reconcileRetired), 0);
  }

  asio::awaitable<Result> refresh(exec::TaskContext context = exec::TaskContext());

 private:
  ServedCatalogRefresher(SignedManifest& manifest, ServedCatalogStore& store, ReconcileRetiredAsync reconcileRetired, int)
      : manifest_(manifest), store_(store), reconcileRetired_(std::move(reconcileRetired)) {}

  SignedManifest& manifest_;
  ServedCatalogStore& store_;
  ReconcileRetiredAsync reconcileRetired_;
};

}  // namespace tolvane
