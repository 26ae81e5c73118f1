/*
 * Keeps observers in a map under increasing ids and calls them in that order, the order of
 * subscription, when a notice is posted.
 */
#include "app/Models/model_cache_notice.h"

#include <vector>

namespace tolvane {

ModelCacheNotice& ModelCacheNotice::shared() {
  static ModelCacheNotice* instance = new ModelCacheNotice();  // outlives every static observer
  return *instance;
}

std::shared_ptr<void> ModelCacheNotice::observe(std::function<void()> observer) {
  std::lock_guard guard(lock_);
  const std::uint64_t id = next_++;
  observers_.emplace(id, std::make_shared<std::function<void()>>(std::move(observer)));
  // A shared_ptr runs its deleter even when it holds null, so dropping the last copy unsubscribes.
  // The handle itself tests as false.
  return std::shared_ptr<void>(nullptr, [this, id](void*) { forget(id); });
}

void ModelCacheNotice::forget(std::uint64_t id) {
  std::lock_guard guard(lock_);
  observers_.erase(id);
}

void ModelCacheNotice::post() {
  // Shared ownership keeps a function alive if it is forgotten during this pass.
  std::vector<std::shared_ptr<std::function<void()>>> current;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, observer] : observers_) current.push_back(observer);
  }
  // Called outside the lock, so an observer may subscribe or unsubscribe.
  for (const auto& observer : current) (*observer)();
}

}  // namespace tolvane
