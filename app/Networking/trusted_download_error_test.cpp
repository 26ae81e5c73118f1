/*
 * Checks the fixed rules behind downloads without opening a connection: error texts and codes,
 * timeouts and size caps, leading-byte signatures, file extensions and the parsing of the
 * development allowlist. The tests share no state, so their order does not matter. They mainly
 * walk a table of rows and compare the result of one call with the expected value, so a changed
 * rule shows up as a failing row. The expected values are spelled out rather than computed, which
 * means a deliberate change to a limit or a message has to be made here too.
 */
#include "app/Networking/trusted_download_error.h"

#include <gtest/gtest.h>

#include "app/Networking/trusted_download.h"
#include "app/Networking/trusted_input_file_type.h"

namespace tolvane {
namespace trusted_download_error_test {

using E = TrustedDownloadError;
using P = TrustedDownloadPurpose;

TEST(TrustedDownloadErrorTest, DescriptionsAndCodes) {
  struct Row {
    E error;
    const char* description;
    const char* code;
  };
  // The argument of an error goes into its description but not into its code: httpStatus(404)
  // reads "HTTP 404" while the code stays "http_status", so codes can be compared without parsing.
  const Row rows[] = {
      {E::nonHTTPSScheme("http"), "URL scheme 'http' is not allowed; only https", "scheme_denied"},
      {E::destinationNotAllowed("x.test"), "Destination 'x.test' is not an authorized Tolvane artifact bridge",
       "destination_denied"},
      {E::privateOrLoopbackHost("h"), "Host 'h' resolves to a private/local address", "host_denied"},
      {E::privateOrLoopbackIP("fe80::1%en0"), "Resolved IP 'fe80::1%en0' is in a reserved/private range", "ip_denied"},
      {E::redirectToBlockedHost("r"), "Redirect to 'r' refused", "redirect_denied"},
      {E::rejectedContentType("text/html"), "Content-Type 'text/html' not allowed for this purpose",
       "content_type_denied"},
      {E::payloadTooLarge(52428800), "Payload exceeded 52428800 bytes", "payload_too_large"},
      {E::httpStatus(404), "HTTP 404", "http_status"},
      {E::networkError("lost"), "Network error: lost", "network_error"},
      {E::unsafeDestination("task-local input"),
       "Refusing to write outside the task scratch dir: 'task-local input'", "unsafe_destination"},
      {E::invalidURL(), "URL was empty or unparseable", "url_invalid"},
      {E::unsupportedMagicBytes(), "File bytes don't match the expected media type", "magic_bytes_mismatch"},
      {E::timeout(), "Download timed out", "timeout"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.errorDescription(), row.description);
    EXPECT_EQ(row.error.quarantineCode(), row.code);
  }
}

TEST(TrustedDownloadErrorTest, PurposeRules) {
  struct Row {
    P purpose;
    long long seconds;
    std::int64_t cap;
  };
  // Caps are in bytes: 52428800 is 50 * 1024 * 1024, and the 2147483648 for video is one more than
  // a signed 32-bit integer can hold, hence the 64-bit field.
  const Row rows[] = {
      {P::audio, 300, 209715200},
      {P::image, 60, 52428800},
      {P::video, 900, 2147483648},
      {P::json, 300, 104857600},
      {P::sealedCiphertext, 60, 1048592},
      {P::sealedWideTextCiphertext, 60, 2097168},
      {P::sealedFileCiphertext, 120, 104988672},
      {P::sealedVideoCiphertext, 900, 2147614720},
      {P::sealedCompositionCiphertext, 1800, 4295098368},
      {P::sealedPDFCiphertext, 900, 1073872896},
      {P::pdf, 120, 104857600},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trustedDownloadRules(row.purpose).transferTimeout.count(), row.seconds);
    EXPECT_EQ(trustedDownloadRules(row.purpose).byteCap, row.cap);
  }
}

// Turns chars into unsigned values, so that '\xFF' becomes 255 whatever the signedness of char.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TrustedDownloadErrorTest, LeadingByteSignatures) {
  struct Row {
    P purpose;
    std::string head;
    bool accepted;
  };
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes, at which a plain literal would be cut off. The
  // literals are split before "ftyp" because f is a hex digit and would otherwise be read as part
  // of the \x20 escape. Near misses sit beside accepted heads: for audio, FF E0 has the top three
  // bits of its second byte set and passes, while FF DF lacks one of them and fails.
  const Row rows[] = {
      {P::audio, "ID3\x04", true},
      {P::audio, "\xFF\xFB\x90"s, true},
      {P::audio, "\xFF\xE0"s, true},
      {P::audio, "\xFF\xDF"s, false},
      {P::audio, "\xFF"s, false},
      {P::audio, "RIFF\0\0\0\0WAVE"s, true},
      {P::audio, "RIFF\0\0\0\0WEBP"s, false},
      {P::audio, "fLaC", true},
      {P::audio, "OggS", true},
      {P::audio, "\0\0\0\x20" "ftypM4A "s, true},
      {P::audio, "\0\0\0\x20" "ftypM4A"s, false},  // brand needs 12 bytes
      {P::audio, "\0\0\0\x20" "ftypqt  "s, false},
      {P::image, "\xFF\xD8\xFF\xE0"s, true},
      {P::image, "\x89PNG\r\n\x1A\n"s, true},
      {P::image, "\x89PNG\r\n\x1A"s, false},
      {P::image, "RIFF\0\0\0\0WEBP"s, true},
      {P::image, "\0\0\0\x20" "ftypheic"s, true},
      {P::image, "\0\0\0\x20" "ftypavif"s, false},
      {P::video, "\x1A\x45\xDF\xA3"s, true},
      {P::video, "\0\0\0\x14" "ftypqt  "s, true},
      {P::video, "\0\0\0\x14" "ftypiso6"s, true},
      {P::video, "\0\0\0\x14" "ftypM4A "s, false},
      {P::pdf, "%PDF-1.7", true},
      {P::pdf, " %PDF", false},
      {P::json, "x", true},
      {P::json, "", false},
      {P::sealedCiphertext, "\0"s, true},
      {P::sealedPDFCiphertext, "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(matchesTrustedInputSignature(row.purpose, bytes(row.head)), row.accepted)
        << static_cast<int>(row.purpose) << " " << ::testing::PrintToString(row.head);
  }
  // Only the first 64 bytes count.
  std::string late(64, 'x');
  late += "%PDF";
  EXPECT_FALSE(matchesTrustedInputSignature(P::pdf, bytes(late)));
}

TEST(TrustedInputFileTypeTest, ExtensionsByContentType) {
  // Parameters, case and outer spaces are ignored, and an unlisted type or an absent header gives
  // no extension. image/heic is such a type, although the image signature check above accepts a
  // heic head.
  const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
      {"audio/mpeg", "mp3"},  {"Audio/MPEG; charset=binary", "mp3"}, {"audio/x-m4a", "m4a"},
      {"audio/aac", "aac"},   {"audio/x-wav", "wav"},                 {"audio/x-flac", "flac"},
      {"video/quicktime", "mov"}, {"video/mp4", "mp4"},               {"image/jpeg", "jpg"},
      {"image/png", "png"},   {"image/webp", "webp"},                 {"application/pdf", "pdf"},
      {"text/csv", "csv"},    {"application/csv", "csv"},             {" application/json ;x", "json"},
      {";application/json", "json"}, {"application/octet-stream", std::nullopt}, {"image/heic", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [type, extension] : rows) {
    EXPECT_EQ(TrustedInputFileType::fileExtension(type), extension) << type.value_or("<none>");
  }
}

TEST(TrustedDownloadAllowlistTest, ParsesCommaSeparatedNames) {
  EXPECT_EQ(TrustedDownload::parseAllowlist(" Dev-Host.Test , ,other"),
            (std::set<std::string>{"dev-host.test", "other"}));
  // Tabs and spaces around a name are trimmed but a newline is kept, so the second name stays
  // "b\n".
  EXPECT_EQ(TrustedDownload::parseAllowlist("\tA\t,b\n"), (std::set<std::string>{"a", "b\n"}));
  EXPECT_TRUE(TrustedDownload::parseAllowlist("").empty());
  EXPECT_TRUE(TrustedDownload::parseAllowlist(" , \t ,").empty());
}

}  // namespace trusted_download_error_test
}  // namespace tolvane
