#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// What a task input is expected to be; decides the time-out, content types,
// byte cap and leading-byte signatures of its download.
enum class TrustedDownloadPurpose {
  audio,
  image,
  video,
  json,
  sealedCiphertext,
  sealedWideTextCiphertext,
  sealedFileCiphertext,
  sealedVideoCiphertext,
  sealedCompositionCiphertext,
  sealedPDFCiphertext,
  pdf,
  // The sealed chat input: its ciphertext may be 1,179,664 bytes, more than
  // sealedCiphertext admits.
  sealedChatCiphertext,
};

// The largest body a purpose accepts. The sealed job contracts hold their
// input caps against these at compile time.
constexpr std::int64_t trustedDownloadByteCap(TrustedDownloadPurpose purpose) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = 1024 * kKiB;
  switch (purpose) {
    case TrustedDownloadPurpose::audio: return 200 * kMiB;
    case TrustedDownloadPurpose::image: return 50 * kMiB;
    case TrustedDownloadPurpose::video: return 2048 * kMiB;
    case TrustedDownloadPurpose::json: return 100 * kMiB;
    case TrustedDownloadPurpose::sealedCiphertext: return 1 * kMiB + 16;
    case TrustedDownloadPurpose::sealedWideTextCiphertext: return 2 * kMiB + 16;
    case TrustedDownloadPurpose::sealedFileCiphertext: return 100 * kMiB + 128 * kKiB;
    case TrustedDownloadPurpose::sealedVideoCiphertext: return 2048 * kMiB + 128 * kKiB;
    case TrustedDownloadPurpose::sealedCompositionCiphertext: return 4096 * kMiB + 128 * kKiB;
    case TrustedDownloadPurpose::sealedPDFCiphertext: return 1024 * kMiB + 128 * kKiB;
    case TrustedDownloadPurpose::pdf: return 100 * kMiB;
    case TrustedDownloadPurpose::sealedChatCiphertext: return 1'179'648 + 16;
  }
  return 0;
}

struct TrustedDownloadRules {
  std::chrono::seconds transferTimeout;
  std::vector<std::string_view> allowedContentTypePrefixes;
  std::int64_t byteCap;
};

const TrustedDownloadRules& trustedDownloadRules(TrustedDownloadPurpose purpose);

// True when the first bytes of a download (at most 64 are looked at) fit the
// purpose: the media signatures for audio, image, video and pdf, any
// non-empty content for json and the sealed purposes.
bool matchesTrustedInputSignature(TrustedDownloadPurpose purpose, std::span<const std::uint8_t> head);

// Every failure of a task-input download, with the description owners see and
// the code text a quarantine record carries.
class TrustedDownloadError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kTrustedDownload;
  enum class Kind {
    nonHTTPSScheme,
    destinationNotAllowed,
    privateOrLoopbackHost,
    privateOrLoopbackIP,
    redirectToBlockedHost,
    rejectedContentType,
    payloadTooLarge,
    httpStatus,
    networkError,
    unsafeDestination,
    invalidURL,
    unsupportedMagicBytes,
    timeout,
  };

  static TrustedDownloadError nonHTTPSScheme(std::string scheme);
  static TrustedDownloadError destinationNotAllowed(std::string host);
  static TrustedDownloadError privateOrLoopbackHost(std::string host);
  static TrustedDownloadError privateOrLoopbackIP(std::string address);
  static TrustedDownloadError redirectToBlockedHost(std::string host);
  static TrustedDownloadError rejectedContentType(std::string type);
  static TrustedDownloadError payloadTooLarge(std::int64_t cap);
  static TrustedDownloadError httpStatus(std::int64_t status);
  static TrustedDownloadError networkError(std::string description);
  static TrustedDownloadError unsafeDestination(std::string description);
  static TrustedDownloadError invalidURL();
  static TrustedDownloadError unsupportedMagicBytes();
  static TrustedDownloadError timeout();

  Kind kind() const noexcept { return kind_; }
  // The host, address, scheme, content type or description; empty otherwise.
  const std::string& text() const noexcept { return text_; }
  // The cap or status code; 0 otherwise.
  std::int64_t number() const noexcept { return number_; }
  std::string errorDescription() const { return what(); }
  std::string_view quarantineCode() const noexcept;

 private:
  TrustedDownloadError(Kind kind, std::string text, std::int64_t number, const std::string& description)
      : DomainError(kDomain, static_cast<int>(kind), description),
        kind_(kind),
        text_(std::move(text)),
        number_(number) {}
  Kind kind_;
  std::string text_;
  std::int64_t number_;
};

}  // namespace tolvane
