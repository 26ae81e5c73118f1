/*
 * Reads and writes UTF-8 on top of one table of lead bytes. lead_info gives the length and the
 * allowed second byte, utf8_valid_prefix counts how many bytes fit, utf8_sequence_length accepts
 * only a full count, and the decoders throw where it reports 0. Writing takes no part in these
 * checks.
 */
#include "engine/core/error.h"
#include "engine/text/unicode.h"

namespace nerrin::unicode {
namespace {

// Allowed range of the second byte for a lead byte (table 3-7 of the
// standard); the later continuation bytes are always 0x80..0xBF.
struct LeadInfo {
  std::size_t length;  // 0 for an invalid lead
  unsigned char low;
  unsigned char high;
};

// The narrowed second-byte ranges exclude overlong forms after E0 and F0, surrogates after ED, and
// values above U+10FFFF after F4. These leads must be tested before the wider comparison that
// would also catch them.
LeadInfo lead_info(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

[[noreturn]] void invalid_utf8() { fail("nerrin: unicode: input is not valid UTF-8"); }

}  // namespace

std::size_t utf8_valid_prefix(std::string_view text, std::size_t pos, std::size_t* expected) {
  *expected = 1;
  const auto lead = static_cast<unsigned char>(text[pos]);
  const LeadInfo info = lead_info(lead);
  if (info.length == 0) return 0;
  *expected = info.length;
  std::size_t valid = 1;
  for (; valid < info.length; ++valid) {
    if (pos + valid >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos + valid]);
    // Only the second byte depends on the lead. A wrong byte and the end of the text both stop the
    // count, so E2 41 gives 1 of 3.
    const unsigned char low = valid == 1 ? info.low : 0x80;
    const unsigned char high = valid == 1 ? info.high : 0xBF;
    if (byte < low || byte > high) break;
  }
  return valid;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  std::size_t expected = 0;
  const std::size_t valid = utf8_valid_prefix(text, pos, &expected);
  return valid == expected ? valid : 0;
}

char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t* length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  const std::size_t n = utf8_sequence_length(text, pos);
  if (n == 0) invalid_utf8();
  // The mask keeps the payload bits of the lead. For E2 82 AC, n is 3 and the mask 0x0F, leaving
  // 2; the next bytes add 0x02 and 0x2C, giving 0x20AC.
  char32_t c = lead & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  *length = n;
  return c;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so this is enough room for any text.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    out.push_back(decode_utf8_at(text, pos, &length));
    pos += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // The mask keeps the lead byte within F0 to F7; bits above the 21st are dropped.
    out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace nerrin::unicode
