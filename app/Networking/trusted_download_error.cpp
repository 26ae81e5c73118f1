/*
 * Holds what differs between the purposes of a download and builds the errors it can end in. A
 * download takes its purpose's rules before the transfer, to bound time, type and size, and passes
 * the first bytes to matchesTrustedInputSignature afterwards. Code outside the class makes errors
 * only through the named functions, which set kind, detail and message together; quarantineCode
 * later maps the kind to its code text.
 */
#include "app/Networking/trusted_download_error.h"

#include <algorithm>
#include <array>

namespace tolvane {
namespace {

using Purpose = TrustedDownloadPurpose;
using namespace std::chrono_literals;

// Returns false when head is too short: "WAVE" at offset 8 needs 12 bytes. The cast matters where
// char is signed, because '\xFF' would then be -1 and never equal the byte 255.
bool bytesAt(std::span<const std::uint8_t> head, std::size_t offset, std::string_view pattern) {
  if (head.size() < offset + pattern.size()) return false;
  return std::equal(pattern.begin(), pattern.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The ISO base-media brand at offset 8 after "ftyp" at 4.
bool brandIn(std::span<const std::uint8_t> head, std::initializer_list<std::string_view> brands) {
  // Bytes 0 to 3 are not looked at. Brands are four characters long, so the trailing spaces in
  // "M4A " or "qt  " are part of the match.
  if (head.size() < 12 || !bytesAt(head, 4, "ftyp")) return false;
  return std::any_of(brands.begin(), brands.end(), [&](std::string_view b) { return bytesAt(head, 8, b); });
}

bool matchesAudio(std::span<const std::uint8_t> h) {
  // The two-byte test asks for eleven leading one bits: FF FB passes, while FF D8, the start of a
  // JPEG, fails because D8 is below E0.
  return bytesAt(h, 0, "ID3") || (h.size() >= 2 && h[0] == 0xFF && h[1] >= 0xE0) ||
         (bytesAt(h, 0, "RIFF") && bytesAt(h, 8, "WAVE")) || bytesAt(h, 0, "fLaC") || bytesAt(h, 0, "OggS") ||
         brandIn(h, {"M4A ", "M4B ", "mp42", "mp41", "isom"});
}

bool matchesImage(std::span<const std::uint8_t> h) {
  // "RIFF" alone is not enough, since WAVE audio starts with it too; the word at offset 8 decides.
  return bytesAt(h, 0, "\xFF\xD8\xFF") || bytesAt(h, 0, "\x89PNG\r\n\x1A\n") ||
         (bytesAt(h, 0, "RIFF") && bytesAt(h, 8, "WEBP")) || brandIn(h, {"heic", "heix", "mif1", "msf1", "heif"});
}

bool matchesVideo(std::span<const std::uint8_t> h) {
  // "isom", "mp41" and "mp42" are also in the audio list, so a file with one of these brands
  // passes for either purpose.
  return bytesAt(h, 0, "\x1A\x45\xDF\xA3") ||
         brandIn(h, {"qt  ", "M4V ", "mp41", "mp42", "isom", "avc1", "iso2", "iso5", "iso6"});
}

}  // namespace

const TrustedDownloadRules& trustedDownloadRules(Purpose purpose) {
  // The table takes its caps from the same constexpr function that compile-time checks can use, so
  // the two cannot drift apart.
  auto cap = trustedDownloadByteCap;
  // Rows are found by position and must follow the order of the enum: pdf has the value 10 and so
  // reads the eleventh row. A new purpose needs its row in the same place and a larger array size;
  // a missing last row would be zero-filled, with a cap of 0. The table is built once, so returned
  // references stay valid.
  static const std::array<TrustedDownloadRules, 12> rules = {{
      {300s, {"audio/"}, cap(Purpose::audio)},
      {60s, {"image/"}, cap(Purpose::image)},
      {900s, {"video/", "application/octet-stream"}, cap(Purpose::video)},
      {300s, {"application/json", "text/"}, cap(Purpose::json)},
      {60s, {"application/octet-stream"}, cap(Purpose::sealedCiphertext)},
      {60s, {"application/octet-stream"}, cap(Purpose::sealedWideTextCiphertext)},
      {120s, {"application/octet-stream"}, cap(Purpose::sealedFileCiphertext)},
      {900s, {"application/octet-stream"}, cap(Purpose::sealedVideoCiphertext)},
      {1800s, {"application/octet-stream"}, cap(Purpose::sealedCompositionCiphertext)},
      {900s, {"application/octet-stream"}, cap(Purpose::sealedPDFCiphertext)},
      {120s, {"application/pdf", "application/octet-stream"}, cap(Purpose::pdf)},
      {60s, {"application/octet-stream"}, cap(Purpose::sealedChatCiphertext)},
  }};
  // at() throws std::out_of_range for a purpose beyond the table instead of reading past it.
  return rules.at(static_cast<std::size_t>(purpose));
}

bool matchesTrustedInputSignature(Purpose purpose, std::span<const std::uint8_t> head) {
  // Comes before the switch so that empty content also fails for the purposes that accept any
  // bytes.
  if (head.empty()) return false;
  head = head.first(std::min<std::size_t>(head.size(), 64));
  switch (purpose) {
    case Purpose::audio: return matchesAudio(head);
    case Purpose::image: return matchesImage(head);
    case Purpose::video: return matchesVideo(head);
    case Purpose::pdf: return bytesAt(head, 0, "%PDF");
    default: return true;
  }
}

using E = TrustedDownloadError;

// Here and in the functions below the argument is copied, not moved, into the text: the order in
// which arguments are evaluated is not fixed, so a move could leave the message without it.
E E::nonHTTPSScheme(std::string s) {
  return E(Kind::nonHTTPSScheme, s, 0, "URL scheme '" + s + "' is not allowed; only https");
}
E E::destinationNotAllowed(std::string h) {
  return E(Kind::destinationNotAllowed, h, 0, "Destination '" + h + "' is not an authorized Tolvane artifact bridge");
}
E E::privateOrLoopbackHost(std::string h) {
  return E(Kind::privateOrLoopbackHost, h, 0, "Host '" + h + "' resolves to a private/local address");
}
E E::privateOrLoopbackIP(std::string a) {
  return E(Kind::privateOrLoopbackIP, a, 0, "Resolved IP '" + a + "' is in a reserved/private range");
}
E E::redirectToBlockedHost(std::string h) { return E(Kind::redirectToBlockedHost, h, 0, "Redirect to '" + h + "' refused"); }
E E::rejectedContentType(std::string t) {
  return E(Kind::rejectedContentType, t, 0, "Content-Type '" + t + "' not allowed for this purpose");
}
// The cap goes into number() and text() stays empty; for an image the message reads "Payload
// exceeded 52428800 bytes".
E E::payloadTooLarge(std::int64_t cap) {
  return E(Kind::payloadTooLarge, {}, cap, "Payload exceeded " + std::to_string(cap) + " bytes");
}
E E::httpStatus(std::int64_t status) { return E(Kind::httpStatus, {}, status, "HTTP " + std::to_string(status)); }
E E::networkError(std::string d) { return E(Kind::networkError, d, 0, "Network error: " + d); }
E E::unsafeDestination(std::string d) {
  return E(Kind::unsafeDestination, d, 0, "Refusing to write outside the task scratch dir: '" + d + "'");
}
E E::invalidURL() { return E(Kind::invalidURL, {}, 0, "URL was empty or unparseable"); }
E E::unsupportedMagicBytes() {
  return E(Kind::unsupportedMagicBytes, {}, 0, "File bytes don't match the expected media type");
}
E E::timeout() { return E(Kind::timeout, {}, 0, "Download timed out"); }

std::string_view E::quarantineCode() const noexcept {
  switch (kind_) {
    case Kind::nonHTTPSScheme: return "scheme_denied";
    case Kind::destinationNotAllowed: return "destination_denied";
    case Kind::privateOrLoopbackHost: return "host_denied";
    case Kind::privateOrLoopbackIP: return "ip_denied";
    case Kind::redirectToBlockedHost: return "redirect_denied";
    case Kind::rejectedContentType: return "content_type_denied";
    case Kind::payloadTooLarge: return "payload_too_large";
    case Kind::httpStatus: return "http_status";
    case Kind::networkError: return "network_error";
    case Kind::unsafeDestination: return "unsafe_destination";
    case Kind::invalidURL: return "url_invalid";
    case Kind::unsupportedMagicBytes: return "magic_bytes_mismatch";
    case Kind::timeout: return "timeout";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new kind lacks a code.
  return "network_error";
}

}  // namespace tolvane
