#include "app/instant.h"

#include <chrono>

namespace tolvane {

Instant Instant::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return fromUnixSeconds(std::chrono::duration<double>(since).count());
}

}  // namespace tolvane
