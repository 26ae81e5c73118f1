#include <algorithm>

#include "app/Security/envelope.h"

namespace tolvane {

void Envelope::NonceCache::insert(const std::string& nonce, double atMs, double keepUntilMs) {
  // An entry recorded after atMs (negative age) stays.
  std::erase_if(seen, [&](const auto& item) {
    const Entry& entry = item.second;
    return atMs - entry.recordedAtMs >= ttlMs && atMs > entry.keepUntilMs;
  });
  seen[nonce] = Entry{atMs, std::max(atMs, keepUntilMs)};
}

}  // namespace tolvane
