#include <algorithm>

#include "app/Security/envelope.h"

namespace tolvane {

void Envelope::NonceCache::insert(const std::string& nonce, exec::WallTime at, exec::WallTime keepUntil) {
  // An entry recorded after `at` (negative age) stays.
  std::erase_if(seen, [&](const auto& item) {
    const Entry& entry = item.second;
    return at - entry.recordedAt >= ttl && at > entry.keepUntil;
  });
  seen[nonce] = Entry{at, std::max(at, keepUntil)};
}

}  // namespace tolvane
