// The one slot in which a compute-service process keeps a loaded model
// between jobs, so that the next job for the same model version skips
// loading.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace tolvane {

class ResidentModelStore {
 public:
  // The store of this process, created on first use.
  static ResidentModelStore& shared();

  // "runtime|modelID|digest"; nothing when a part is empty, holds "|" or is
  // longer than 256 bytes.
  static std::optional<std::string> key(std::string_view runtime, std::string_view modelID,
                                        std::string_view digest);

  ResidentModelStore() = default;
  ResidentModelStore(const ResidentModelStore&) = delete;
  ResidentModelStore& operator=(const ResidentModelStore&) = delete;
  ~ResidentModelStore() = default;

  // Puts `model` into the slot. Without a key nothing is kept. Keeping the
  // stored object again under its key changes nothing; otherwise the previous
  // model leaves first and its onEvict runs before the new one is stored.
  // onEvict runs without the store's lock held, on the evicting thread.
  template <class Model>
  void keep(std::shared_ptr<Model> model, const std::optional<std::string>& key, std::function<void()> onEvict) {
    keepErased(std::static_pointer_cast<void>(std::move(model)), typeid(Model), key, std::move(onEvict));
  }

  // Empties the slot and runs the stored onEvict, once.
  void evict();

  // The stored model when `key` is present, equals the stored key and the
  // model was kept as a `Model`; it stays in the slot.
  template <class Model>
  std::shared_ptr<Model> take(const std::optional<std::string>& key) const {
    return std::static_pointer_cast<Model>(takeErased(key, typeid(Model)));
  }

  bool holdsModel() const;

 private:
  struct Slot {
    std::optional<std::string> key;
    std::shared_ptr<void> model;
    const std::type_info* type = nullptr;
    std::function<void()> onEvict;
  };

  void keepErased(std::shared_ptr<void> model, const std::type_info& type, const std::optional<std::string>& key,
                  std::function<void()> onEvict);
  std::shared_ptr<void> takeErased(const std::optional<std::string>& key, const std::type_info& type) const;
  // Empties the slot under the lock and hands its contents out, so that
  // onEvict and the model's destruction happen with the lock released.
  Slot emptyLocked();

  mutable std::mutex lock_;
  Slot slot_;
};

}  // namespace tolvane
