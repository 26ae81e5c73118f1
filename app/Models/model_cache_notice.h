// "tv.modelCacheChanged" for the whole process: whoever downloads or removes
// model files posts it, and whoever shows cache sizes (the models page)
// reads them again. Observers run on the poster's thread and must only hand
// the news on; one may still be running while its handle is dropped, so it
// holds what it reaches weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tolvane {

class ModelCacheNotice {
 public:
  static ModelCacheNotice& shared();

  // Keep the returned handle as long as the observer should hear the notice.
  [[nodiscard]] std::shared_ptr<void> observe(std::function<void()> observer);
  void post();

 private:
  void forget(std::uint64_t id);

  std::mutex lock_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> observers_;
};

}  // namespace tolvane
