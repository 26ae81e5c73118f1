#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/text/regex.h"

namespace nerrin {

// The byte-to-character table of byte-level BPE: every byte has a printable
// character. Bytes 33-126, 161-172 and 174-255 map to themselves; the other
// 68 map, in byte order, to U+0100..U+0143.
struct ByteLevelAlphabet {
  static constexpr char32_t kLastCodePoint = 0x143;

  std::array<std::string, 256> chars;  // UTF-8 text of each byte's character
  std::array<std::int16_t, kLastCodePoint + 1> bytes;  // byte of a code point, or -1
};

// Built once per process on first use.
const ByteLevelAlphabet& byte_level();

// The built-in split pattern of the ByteLevel pre-tokenizer, compiled once per
// process on first use.
const Regex& byte_level_pattern();

}  // namespace nerrin
