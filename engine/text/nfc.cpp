/*
 * Converts UTF-8 text to Unicode normalization form C. nfc() decomposes each code point fully,
 * sorts runs of combining marks by class, then recombines marks with the last starter in a single
 * pass. Hangul is computed arithmetically, while everything else is found by binary search in
 * sorted tables.
 */
#include <algorithm>

#include "engine/text/unicode.h"
#include "engine/text/unicode_tables.h"

namespace nerrin::unicode {
namespace {

// Hangul syllable arithmetic of the Unicode standard.
constexpr char32_t kSBase = 0xAC00;
constexpr char32_t kLBase = 0x1100;
constexpr char32_t kVBase = 0x1161;
constexpr char32_t kTBase = 0x11A7;
constexpr char32_t kLCount = 19;
constexpr char32_t kVCount = 21;
constexpr char32_t kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount;  // 588
constexpr char32_t kSCount = 11172;

// upper_bound finds the first range that starts after c, so the one before it is the only range
// that can hold c. This needs ranges sorted by start and not overlapping.
int combining_class(char32_t c) {
  if (c < 0x300) return 0;
  const UnicodeRecord* end = kCombiningClasses + kCombiningClassesCount;
  const UnicodeRecord* after =
      std::upper_bound(kCombiningClasses, end, c, [](char32_t v, const UnicodeRecord& r) { return v < r.a; });
  if (after == kCombiningClasses) return 0;
  const UnicodeRecord& r = *(after - 1);
  return c <= r.b ? static_cast<int>(r.c) : 0;
}

// The primary composite of (first, second), or 0.
char32_t compose_pair(char32_t first, char32_t second) {
  // A leading consonant and a vowel: U+1112 and U+1161 give 0xAC00 + (18 * 21 + 0) * 28 = U+D558.
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount) {
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  }
  // Only a syllable without a final consonant can take one, hence the remainder test. kTBase
  // itself is excluded because offset 0 means no final: U+D558 and U+11AB give U+D55C.
  if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 && second > kTBase &&
      second < kTBase + kTCount) {
    return first + (second - kTBase);
  }
  const UnicodeRecord* end = kCompositions + kCompositionsCount;
  const UnicodeRecord* it = std::lower_bound(kCompositions, end, std::pair{first, second},
                                             [](const UnicodeRecord& r, const std::pair<char32_t, char32_t>& key) {
                                               return r.a < key.first || (r.a == key.first && r.b < key.second);
                                             });
  if (it == end || it->a != first || it->b != second) return 0;
  return it->c;
}

}  // namespace

void decompose(char32_t c, std::u32string& out) {
  while (c != 0) {
    if (c >= kSBase && c < kSBase + kSCount) {
      // The reverse of compose_pair: for U+D55C, s is 10588, which splits into 18, 0 and 4, giving
      // U+1112, U+1161 and U+11AB.
      const char32_t s = c - kSBase;
      out.push_back(kLBase + s / kNCount);
      out.push_back(kVBase + (s % kNCount) / kTCount);
      if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
      return;
    }
    const UnicodeRecord* end = kDecompositions + kDecompositionsCount;
    const UnicodeRecord* it =
        std::lower_bound(kDecompositions, end, c, [](const UnicodeRecord& r, char32_t v) { return r.a < v; });
    if (it == end || it->a != c) {
      out.push_back(c);
      return;
    }
    // The first half may decompose again, so it recurses; the loop goes on with the second half,
    // where 0 means there is none.
    decompose(it->b, out);
    c = it->c;
  }
}

std::string nfc(std::string_view text) {
  if (text.empty()) return {};
  // Bytes up to 0xCB only encode code points below U+0300, which NFC keeps.
  if (std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) <= 0xCB; })) {
    return std::string(text);
  }
  std::u32string buffer;
  buffer.reserve(text.size());
  for (char32_t c : decode_utf8(text)) decompose(c, buffer);

  // Canonical ordering: sort each run of non-starters stably by class.
  for (std::size_t i = 0; i < buffer.size();) {
    if (combining_class(buffer[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < buffer.size() && combining_class(buffer[j]) != 0) ++j;
    // Marks of equal class must keep their order, because swapping them would change the text's
    // meaning; a plain sort could do that.
    std::stable_sort(buffer.begin() + static_cast<std::ptrdiff_t>(i), buffer.begin() + static_cast<std::ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    i = j;
  }

  std::u32string composed;
  composed.reserve(buffer.size());
  // Index in composed of the last starter. The npos test must come first below: with composed
  // empty, size() - 1 wraps to npos as well.
  std::size_t starter = std::u32string::npos;
  int last_class = 0;
  for (char32_t e : buffer) {
    const int f = combining_class(e);
    // A mark reaches the starter if nothing was kept in between, or if the last kept mark has a
    // lower class. After a kept mark of class 220, one of 230 may still combine; a second 230
    // after a kept 230 is blocked.
    if (starter != std::u32string::npos &&
        (starter == composed.size() - 1 || (last_class != 0 && last_class < f))) {
      const char32_t combined = compose_pair(composed[starter], e);
      if (combined != 0) {
        composed[starter] = combined;
        // A combined mark is not appended and leaves last_class alone, so it does not block the
        // marks after it.
        continue;
      }
    }
    composed.push_back(e);
    if (f == 0) starter = composed.size() - 1;
    last_class = f;
  }
  return encode_utf8(composed);
}

}  // namespace nerrin::unicode
