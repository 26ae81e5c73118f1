/*
 * Converts P-256 ECDSA signatures between DER and the 64-byte raw form, with OpenSSL's ECDSA_SIG
 * as the middle step. Both directions use encode: one for its result, the other for a copy to
 * compare its input with. Form and size are checked here, not whether r and s verify under a key.
 */
#include "platform/crypto/ecdsa_signature.h"

#include <openssl/ecdsa.h>

#include <algorithm>

#include "platform/crypto/openssl_support.h"

namespace tolvane::crypto {

namespace {

using Code = CryptoError::Code;

struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

constexpr std::size_t kScalarSize = kP256RawSignatureSize / 2;

Bytes encode(const ECDSA_SIG* sig) {
  // With a null output this call just measures. The second call writes and moves its pointer
  // forward, so it gets a separate cursor.
  int length = i2d_ECDSA_SIG(sig, nullptr);
  if (length <= 0) detail::throwOpenSslError(Code::internalError, "cannot encode an ECDSA signature");
  Bytes der(static_cast<std::size_t>(length));
  std::uint8_t* cursor = der.data();
  if (i2d_ECDSA_SIG(sig, &cursor) != length) {
    detail::throwOpenSslError(Code::internalError, "cannot encode an ECDSA signature");
  }
  return der;
}

}  // namespace

Bytes ecdsaDerToRaw(ByteView der) {
  const std::uint8_t* cursor = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  // The decoder leaves cursor behind the last byte it read, so stopping before the end means
  // trailing bytes.
  if (!sig || cursor != der.data() + der.size()) {
    detail::clearOpenSslErrors();
    throw CryptoError(Code::invalidInput, "malformed DER ECDSA signature");
  }
  // The decoder tolerates some non-canonical forms; only the canonical
  // encoding is accepted so that one signature has one byte form.
  Bytes reencoded = encode(sig.get());
  // The four-iterator form also compares the lengths.
  if (!std::equal(reencoded.begin(), reencoded.end(), der.begin(), der.end())) {
    throw CryptoError(Code::invalidInput, "non-canonical DER ECDSA signature");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and must not be freed.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes raw(kP256RawSignatureSize);
  // BN_bn2binpad fills with zeros on the left, so r = 1 becomes 31 zeros and a 1, and fails when a
  // value needs over 32 bytes. It writes the magnitude alone, so the sign is tested separately.
  if (BN_is_negative(r) || BN_is_negative(s) ||
      BN_bn2binpad(r, raw.data(), static_cast<int>(kScalarSize)) < 0 ||
      BN_bn2binpad(s, raw.data() + kScalarSize, static_cast<int>(kScalarSize)) < 0) {
    detail::clearOpenSslErrors();
    throw CryptoError(Code::invalidInput, "ECDSA signature values are out of range for P-256");
  }
  return raw;
}

Bytes ecdsaRawToDer(ByteView raw) {
  if (raw.size() != kP256RawSignatureSize) {
    throw CryptoError(Code::invalidInput, "raw P-256 ECDSA signature must be 64 bytes");
  }
  detail::BnPtr r(BN_bin2bn(raw.data(), static_cast<int>(kScalarSize), nullptr));
  detail::BnPtr s(BN_bin2bn(raw.data() + kScalarSize, static_cast<int>(kScalarSize), nullptr));
  SigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    detail::throwOpenSslError(Code::internalError, "cannot build an ECDSA signature");
  }
  // On success sig owns both numbers, and keeping them here would free them twice. On failure they
  // stay with r and s, which free them.
  r.release();
  s.release();
  return encode(sig.get());
}

}  // namespace tolvane::crypto
