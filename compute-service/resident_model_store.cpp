/*
 * Keeps at most one type-erased model, together with its key, its type and an eviction callback,
 * all guarded by one mutex. Storing and evicting both move the old contents out under the lock and
 * only then pass them to runEvicted(), so a callback may call back into the store. Taking copies
 * the shared pointer, so a model taken earlier outlives its eviction.
 */
#include "compute-service/resident_model_store.h"

#include <utility>

namespace tolvane {
namespace {

constexpr std::size_t kMaxKeyPartBytes = 256;

// Without the ban on '|', the parts "a|b", "c" and "a", "b|c" would join to the same text.
bool validKeyPart(std::string_view part) {
  return !part.empty() && part.size() <= kMaxKeyPartBytes && part.find('|') == std::string_view::npos;
}

// The callback runs while the model is still referenced; its captures are released next, and the
// store's reference to the model goes last.
void runEvicted(std::function<void()>& onEvict, std::shared_ptr<void>& model) {
  if (onEvict) onEvict();
  onEvict = nullptr;
  model.reset();
}

}  // namespace

ResidentModelStore& ResidentModelStore::shared() {
  static ResidentModelStore store;
  return store;
}

std::optional<std::string> ResidentModelStore::key(std::string_view runtime, std::string_view modelID,
                                                   std::string_view digest) {
  if (!validKeyPart(runtime) || !validKeyPart(modelID) || !validKeyPart(digest)) return std::nullopt;
  std::string out;
  out.reserve(runtime.size() + modelID.size() + digest.size() + 2);
  out.append(runtime).append(1, '|').append(modelID).append(1, '|').append(digest);
  return out;
}

ResidentModelStore::Slot ResidentModelStore::emptyLocked() { return std::exchange(slot_, Slot{}); }

void ResidentModelStore::keepErased(std::shared_ptr<void> model, const std::type_info& type,
                                    const std::optional<std::string>& key, std::function<void()> onEvict) {
  if (!key || !model) return;
  Slot previous;
  {
    std::lock_guard guard(lock_);
    if (slot_.model && slot_.key == key && slot_.model == model) return;
    previous = emptyLocked();
  }
  runEvicted(previous.onEvict, previous.model);
  std::lock_guard guard(lock_);
  slot_ = Slot{key, std::move(model), &type, std::move(onEvict)};
}

void ResidentModelStore::evict() {
  Slot previous;
  {
    std::lock_guard guard(lock_);
    previous = emptyLocked();
  }
  runEvicted(previous.onEvict, previous.model);
}

std::shared_ptr<void> ResidentModelStore::takeErased(const std::optional<std::string>& key,
                                                     const std::type_info& type) const {
  if (!key) return nullptr;
  std::lock_guard guard(lock_);
  // An empty slot has a null type, so the model is tested before the type is dereferenced. The
  // type must match because take() casts the erased pointer back without a check of its own.
  if (!slot_.model || slot_.key != key || *slot_.type != type) return nullptr;
  return slot_.model;
}

bool ResidentModelStore::holdsModel() const {
  std::lock_guard guard(lock_);
  return slot_.model != nullptr;
}

}  // namespace tolvane
