#pragma once

namespace nerrin {

// The white space of the whole template language: the Unicode White_Space set
// plus U+001C..U+001F. Tag bodies, strip(), split() and trim all use it.
constexpr bool is_template_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace nerrin
