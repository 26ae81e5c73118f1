/*
 * Decides whether a model may be downloaded ahead of need and, if so, starts the download in the
 * background. request runs its checks in a fixed order and returns the first reason to refuse;
 * finish later clears the in-flight mark and, after a failure, sets a back-off time. Both touch
 * that state through isolated(), so at most one prefetch runs at a time.
 */
#include "app/Models/model_prefetcher.h"

#include <stdexcept>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/served_catalog_store.h"

namespace tolvane {

ModelPrefetcher::ModelPrefetcher(asio::any_io_executor executor, Options options)
    : exec::Actor(std::move(executor)), options_(std::move(options)) {
  if (!options_.clock) throw std::invalid_argument("a prefetcher needs a clock");
}

asio::awaitable<ModelPrefetchDecision> ModelPrefetcher::request(std::string modelID, bool idle) {
  return isolated([](ModelPrefetcher* self, std::string id, bool isIdle) -> asio::awaitable<ModelPrefetchDecision> {
    const auto entry = MLXModelCatalog::entry(id);
    const ServedCatalogStore& served =
        self->options_.servedCatalog != nullptr ? *self->options_.servedCatalog : ServedCatalogStore::shared();
    const bool listed = served.verified(ServedCatalogStore::Family::mlxLLM).count(id) != 0 ||
                        served.verified(ServedCatalogStore::Family::mlxVLM).count(id) != 0;
    // The catalogue entry is part of this test, so *entry further down is only reached when it
    // holds a value.
    const bool eligible = entry && GeneratedOfferingPolicy::offeredModelIDs().count(id) != 0 && listed;
    const ModelAutoDownloadPolicy& policy =
        self->options_.autoDownload != nullptr ? *self->options_.autoDownload : ModelAutoDownloadPolicy::shared();
    const auto now = self->options_.clock->wallNow();
    if (!eligible) co_return ModelPrefetchDecision::notEligible;
    if (policy.isDisabled(id)) co_return ModelPrefetchDecision::autoDownloadDisabled;
    // The comparison is strict: a request made exactly at the stored time passes.
    if (auto it = self->refusedUntil_.find(id); it != self->refusedUntil_.end() && it->second > now) {
      co_return ModelPrefetchDecision::backingOff;
    }
    if (self->inFlight_) co_return ModelPrefetchDecision::alreadyPrefetching;
    if (!isIdle) co_return ModelPrefetchDecision::notIdle;
    // Set before the task is spawned, so a following request, for this id or another, gets
    // alreadyPrefetching.
    self->inFlight_ = id;
    // Detached: the decision returns at once; the task reports back to the actor.
    asio::co_spawn(
        self->strand().get_inner_executor(),
        [](ModelPrefetcher* prefetcher, MLXCatalogEntry model) -> asio::awaitable<void> {
          bool succeeded = false;
          try {
            succeeded = prefetcher->options_.download && co_await prefetcher->options_.download(model);
          } catch (...) {
            // Swallowed so that finish is still reached; otherwise inFlight_ would stay set and
            // block later prefetches. A missing download function also counts as failure.
            succeeded = false;
          }
          co_await prefetcher->finish(model.id, succeeded);
        }(self, *entry),
        asio::detached);
    co_return ModelPrefetchDecision::start;
  }(this, std::move(modelID), idle));
}

asio::awaitable<void> ModelPrefetcher::finish(std::string modelID, bool succeeded) {
  return isolated([](ModelPrefetcher* self, std::string id, bool ok) -> asio::awaitable<void> {
    if (self->inFlight_ == id) self->inFlight_.reset();
    if (!ok) {
      self->refusedUntil_[id] =
          self->options_.clock->wallNow() + std::chrono::duration_cast<exec::WallTime::duration>(kBackOff);
    }
    co_return;
  }(this, std::move(modelID), succeeded));
}

asio::awaitable<std::optional<std::string>> ModelPrefetcher::inFlight() {
  return isolated([](ModelPrefetcher* self) -> asio::awaitable<std::optional<std::string>> { co_return self->inFlight_; }(this));
}

}  // namespace tolvane
