// Progress texts that begin with "warming:" tell that a job is still fetching
// or loading its model; the engine keeps one flag per task with the latest.
#pragma once

#include <mutex>
#include <string_view>

namespace tolvane {

namespace ModelWarming {
inline constexpr std::string_view kMarker = "warming:";
// Leading white space skipped; the marker compared exactly (case-sensitive).
bool isWarming(std::string_view text);
}  // namespace ModelWarming

class WarmingFlag {
 public:
  void set(bool value) {
    std::lock_guard guard(lock_);
    value_ = value;
  }
  bool get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  bool value_ = false;
};

}  // namespace tolvane
