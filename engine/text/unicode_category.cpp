#include <algorithm>

#include "engine/text/unicode.h"
#include "engine/text/unicode_tables.h"

namespace nerrin::unicode {

const char* reference() { return "tokenizers 0.23.3"; }

int category(char32_t c) {
  if (c < 0x100) return kLatin1Categories[c];
  if (c > 0x10FFFF) return Cn;
  const UnicodeRecord* end = kCategoryRanges + kCategoryRangesCount;
  // The range whose first code point is the greatest one not above c.
  const UnicodeRecord* after =
      std::upper_bound(kCategoryRanges, end, c, [](char32_t v, const UnicodeRecord& r) { return v < r.a; });
  return static_cast<int>((after - 1)->c & 0xFF);
}

bool is_space(char32_t c) {
  if (c < 0xA0) return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85;
  const int cat = category(c);
  return cat == Zs || cat == Zl || cat == Zp;
}

}  // namespace nerrin::unicode
