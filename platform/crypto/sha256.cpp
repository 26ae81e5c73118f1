/*
 * Computes SHA-256 in three ways: step by step through a Sha256 object, in one call with hash, and
 * over an open file. The object moves from updating to finished, and only reset makes it usable
 * again; finished_ guards that order.
 */
#include "platform/crypto/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/crypto/openssl_support.h"

namespace tolvane::crypto {

struct Sha256::State {
  detail::MdCtxPtr ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx) detail::throwOpenSslError(CryptoError::Code::internalError, "cannot create a digest context");
  reset();
}

// Defaulted here and not inline because State is a complete type only in this file.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  // Starts a new digest in the existing context and drops any data fed in so far.
  if (EVP_DigestInit_ex2(state_->ctx.get(), detail::sha256Digest(), nullptr) != 1) {
    detail::throwOpenSslError(CryptoError::Code::internalError, "cannot start SHA-256");
  }
  finished_ = false;
}

Sha256& Sha256::update(ByteView data) {
  if (finished_) throw CryptoError(CryptoError::Code::invalidInput, "SHA-256 updated after finish");
  // Empty input is skipped, so its pointer, which may be null, is not passed on.
  if (!data.empty() && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    detail::throwOpenSslError(CryptoError::Code::internalError, "SHA-256 update failed");
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  if (finished_) throw CryptoError(CryptoError::Code::invalidInput, "SHA-256 finished twice");
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) != 1 || length != kSha256Size) {
    detail::throwOpenSslError(CryptoError::Code::internalError, "SHA-256 finish failed");
  }
  // Set only once a digest was produced; further update or finish calls then throw.
  finished_ = true;
  return digest;
}

Sha256Digest Sha256::hash(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  static const std::uint8_t kEmpty = 0;
  const void* bytes = data.empty() ? &kEmpty : data.data();
  if (EVP_Digest(bytes, data.size(), digest.data(), &length, detail::sha256Digest(), nullptr) != 1) {
    detail::throwOpenSslError(CryptoError::Code::internalError, "SHA-256 failed");
  }
  return digest;
}

std::string sha256Hex(ByteView data) { return toHex(Sha256::hash(data)); }

// Reads from offset 0 in 64 KiB pieces. pread leaves the descriptor's own position alone, but
// needs a file that can seek. The caller still owns fd.
std::string sha256HexOfDescriptor(int fd) {
  Sha256 sha;
  std::vector<std::uint8_t> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same offset is tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read file to hash");
    }
    if (n == 0) break;
    sha.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    // Advances by what was actually read, so a short read loses nothing.
    offset += n;
  }
  return toHex(sha.finish());
}

}  // namespace tolvane::crypto
