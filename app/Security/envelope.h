#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/crypto/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/time_point.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// Verification of the coordinator's signed envelopes and the canonical JSON the
// signatures cover. No instances: constants, nested types and static calls.
// Carried by both the app and the compute service.
class Envelope {
 public:
  // ---- Canonical JSON: compact, members sorted by NFC name in code-point
  // order, strings in NFC, numbers as ECMAScript writes them.

  class CanonicalJSONError : public DomainError {
   public:
    static constexpr const auto& kDomain = error_domain::kCanonicalJSON;
    enum class Kind {
      nonFiniteNumber,  // NaN or an infinity
      invalidString,    // a string or name that is not valid UTF-8
      duplicateName,    // two names of one object that are equal after NFC
    };
    explicit CanonicalJSONError(Kind kind);
    Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  // Appends the canonical form of the value. Throws CanonicalJSONError; bytes
  // appended before a failure stay in the buffer.
  static void encode(const json::Json& value, std::string& into);
  // Appends the quoted canonical form of a string. Throws
  // CanonicalJSONError(invalidString) for text that is not valid UTF-8.
  static void encodeString(std::string_view text, std::string& into);
  // ECMAScript Number::toString(10); nothing for NaN and infinities.
  static std::optional<std::string> ecmaScriptNumber(double value);

  // ---- Signing domains, put in front of the canonical message.
  static crypto::ByteView domainModelManifest();
  static crypto::ByteView domainSealedExecution();

  // ---- Verification.

  // Accepted nonces. The caller owns it and never shares one cache between
  // two verifications running at once.
  struct NonceCache {
    struct Entry {
      exec::WallTime recordedAt;
      // An envelope stays inside the clock window until its signed_at plus
      // the skew tolerance; its nonce is kept at least that long, so a frame
      // dated in the future cannot be replayed after the ttl has run out.
      exec::WallTime keepUntil;
    };
    std::unordered_map<std::string, Entry> seen;
    std::chrono::milliseconds ttl{360'000};

    // Drops entries aged ttl or more at `at` (unless they must be kept
    // longer, see Entry), then records the nonce at `at`.
    void insert(const std::string& nonce, exec::WallTime at, exec::WallTime keepUntil = {});
    bool contains(const std::string& nonce) const { return seen.count(nonce) != 0; }
  };

  struct Verified {
    std::string type;
    json::Json payload;  // as received, names not normalised
  };

  class VerifyError {
   public:
    enum class Case { unknownKid, skewedTimestamp, unsupportedAlgorithm, malformed, nonceReplay, signatureInvalid };

    static VerifyError unknownKid(std::string kid) { return VerifyError(Case::unknownKid, std::move(kid), 0); }
    static VerifyError skewedTimestamp(double signedAtMs) { return VerifyError(Case::skewedTimestamp, {}, signedAtMs); }
    static VerifyError unsupportedAlgorithm(std::string alg) {
      return VerifyError(Case::unsupportedAlgorithm, std::move(alg), 0);
    }
    static VerifyError malformed() { return VerifyError(Case::malformed, {}, 0); }
    static VerifyError nonceReplay() { return VerifyError(Case::nonceReplay, {}, 0); }
    static VerifyError signatureInvalid() { return VerifyError(Case::signatureInvalid, {}, 0); }

    Case kind() const noexcept { return case_; }
    // The key id of unknownKid, the "alg" text of unsupportedAlgorithm.
    const std::string& text() const noexcept { return text_; }
    // The signed_at of skewedTimestamp, the number as received: it may lie
    // beyond any time the process can represent.
    double signedAtMs() const noexcept { return signedAtMs_; }

    bool operator==(const VerifyError&) const = default;

   private:
    VerifyError(Case c, std::string text, double signedAtMs) : case_(c), text_(std::move(text)), signedAtMs_(signedAtMs) {}
    Case case_;
    std::string text_;
    double signedAtMs_;
  };

  class VerifyResult {
   public:
    VerifyResult(Verified verified) : value_(std::move(verified)) {}
    VerifyResult(VerifyError error) : value_(std::move(error)) {}
    bool ok() const noexcept { return value_.index() == 0; }
    const Verified& verified() const { return std::get<Verified>(value_); }
    Verified& verified() { return std::get<Verified>(value_); }
    const VerifyError& error() const { return std::get<VerifyError>(value_); }

   private:
    std::variant<Verified, VerifyError> value_;
  };

  // Answers the public key for a key id, or nothing.
  using KeyResolver = std::function<std::optional<crypto::Ed25519PublicKey>(const std::string& kid)>;

  // Checks, in order: shape, algorithm, the other signature members, clock
  // skew, replay, key id, Ed25519 signature over domain || canonical JSON of
  // {type, payload, signed_at, nonce}. Only success records the nonce; any
  // failure leaves the cache untouched. Never throws. An empty resolver means
  // the trusted router keys.
  static VerifyResult verify(const json::Json& envelope, exec::WallTime now, std::chrono::milliseconds skewTolerance,
                             NonceCache& nonceCache, crypto::ByteView domain = domainTaskAssign(),
                             const KeyResolver& keyResolver = {});
  // Router frames (the task-assign domain) with a resolver of the caller's.
  static VerifyResult verify(const json::Json& envelope, exec::WallTime now, std::chrono::milliseconds skewTolerance,
                             NonceCache& nonceCache, const KeyResolver& keyResolver);

 private:
  // Router frames only; reached through verify's default.
  static crypto::ByteView domainTaskAssign();
};

}  // namespace tolvane
