/*
 * Fetches the verified manifest document, applies its payload to the served catalogue store and
 * hands the ids of retired models to the reconcile callback, if one was given.
 */
#include "app/Models/served_catalog_refresher.h"

namespace tolvane {

ServedCatalogRefresher::ServedCatalogRefresher(SignedManifest& manifest, ServedCatalogStore& store,
                                               ReconcileRetired reconcileRetired)
    : manifest_(manifest), store_(store) {
  if (!reconcileRetired) return;
  // Wraps the plain callback in a coroutine so that `refresh` can await it. With an empty callback
  // the member stays unset and the eviction step is skipped.
  reconcileRetired_ = [reconcile = std::move(reconcileRetired)](
                          std::set<std::string> retired) -> asio::awaitable<std::vector<std::string>> {
    co_return reconcile(retired);
  };
}

asio::awaitable<ServedCatalogRefresher::Result> ServedCatalogRefresher::refresh(exec::TaskContext context) {
  SignedManifest::Document document = co_await manifest_.verifiedDocument(std::move(context), std::chrono::seconds(120),
                                                                           std::chrono::seconds(10), true);
  Result result;
  // Without a document the store is left untouched and the default result is returned.
  if (!document) co_return result;
  ServedCatalogStore::Update update = store_.apply(document->payload);
  result.changed = update.changed;
  result.rejectedRows = std::move(update.rejectedRows);
  if (update.changed && !update.retired.empty() && reconcileRetired_) {
    result.evictedModelIDs =
        co_await reconcileRetired_(std::set<std::string>(update.retired.begin(), update.retired.end()));
  }
  co_return result;
}

}  // namespace tolvane
