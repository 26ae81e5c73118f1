/*
 * Fills buffers from OpenSSL's random generator and throws if it fails.
 */
#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/openssl_support.h"

namespace tolvane::crypto {

void randomFill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so large requests are split: 3 GiB becomes 2147483647 bytes,
    // then 1073741825.
    int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      detail::throwOpenSslError(CryptoError::Code::randomFailure, "the secure random generator failed");
    }
    done += static_cast<std::size_t>(chunk);
  }
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  randomFill(out);
  return out;
}

}  // namespace tolvane::crypto
