/*
 * Builds the byte-to-character alphabet and its reverse in one pass, and compiles the split
 * pattern; both live in function-local statics.
 */
#include "engine/text/byte_level.h"

#include "engine/text/unicode.h"

namespace nerrin {
namespace {

bool maps_to_itself(int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); }

ByteLevelAlphabet make_alphabet() {
  ByteLevelAlphabet alphabet;
  alphabet.bytes.fill(-1);
  char32_t next_shifted = 0x100;
  for (int b = 0; b < 256; ++b) {
    // Byte 0 becomes U+0100, space (32) U+0120 and byte 173, the last one shifted, U+0143.
    const char32_t c = maps_to_itself(b) ? static_cast<char32_t>(b) : next_shifted++;
    unicode::append_utf8(alphabet.chars[static_cast<std::size_t>(b)], c);
    alphabet.bytes[c] = static_cast<std::int16_t>(b);
  }
  return alphabet;
}

}  // namespace

const ByteLevelAlphabet& byte_level() {
  static const ByteLevelAlphabet alphabet = make_alphabet();
  return alphabet;
}

const Regex& byte_level_pattern() {
  // The lookahead leaves one space for the next word: "a  b" splits into "a", " " and " b".
  static const Regex pattern =
      Regex::compile("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
  return pattern;
}

}  // namespace nerrin
