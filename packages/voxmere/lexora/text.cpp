/*
 * Provides the UTF-8 text operations of the module: splitting into graphemes and words, case
 * mapping, normalisation, decoding and property tests. Many functions check for pure ASCII first
 * and turn to ICU only when that fails. Segmentation shares one pair of break iterators per
 * thread, and each call attaches its text and detaches it before returning. Functions that return
 * string_view give slices of their argument, so the caller must keep that text alive.
 */
#include "packages/voxmere/lexora/text.h"

#include "platform/unicode/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace tolvane::voxmere::lexora::text {
namespace {

// Reading the bytes as unsigned matters: where char is signed, bytes from 0x80 up would be
// negative and pass the test. Empty text counts as ASCII, so it takes the fast paths.
bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ICU takes a 32-bit length, so `s` must stay below 2^31 bytes. Ill-formed sequences become
// U+FFFD.
icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::unique_ptr<icu::BreakIterator> makeBreaker(bool words) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> made(words ? icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status)
                                                 : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU break iterator unavailable");
  return made;
}

// One iterator of each kind per thread: creating one loads ICU rule data.
icu::BreakIterator& threadBreaker(bool words) {
  // Thread-local because an iterator carries its text and position; two threads sharing one would
  // move each other's place. The first call on a thread creates both kinds, whichever was asked
  // for.
  thread_local std::unique_ptr<icu::BreakIterator> characters = makeBreaker(false);
  thread_local std::unique_ptr<icu::BreakIterator> wordBreaks = makeBreaker(true);
  return words ? *wordBreaks : *characters;
}

// ICU owns the returned instance, so it is passed on by reference and must not be deleted.
const icu::Normalizer2& nfkcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || !n) throw std::runtime_error("ICU normalizer unavailable");
  return *n;
}

}  // namespace

std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  if (isAscii(s)) {
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      // CR LF is one grapheme cluster.
      std::size_t len = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      out.push_back(s.substr(i, len));
      // Together with the loop's own ++i this steps over both bytes of a CR LF.
      i += len - 1;
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  // Falls back to the whole text as one character, where wordSegments() throws instead.
  if (U_FAILURE(status)) return {s};
  icu::BreakIterator& it = threadBreaker(false);
  it.setText(ut, status);
  int32_t start = it.first();
  for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
    // Over a UTF-8 UText the iterator reports byte offsets, so they can index `s` directly.
    out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  // Detach from the text before it goes away.
  it.setText(icu::UnicodeString());
  utext_close(ut);
  return out;
}

std::vector<WordSegment> wordSegments(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU cannot read the text");
  icu::BreakIterator& it = threadBreaker(true);
  it.setText(ut, status);
  std::vector<WordSegment> out;
  int32_t start = it.first();
  for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
    // Rule statuses below UBRK_WORD_NUMBER mark spaces and punctuation; numbers, letters, kana and
    // ideographs lie at or above it.
    out.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end), it.getRuleStatus() >= UBRK_WORD_NUMBER});
  }
  // The iterator lives on in thread storage after this call, so it must let go of `s` first.
  it.setText(icu::UnicodeString());
  utext_close(ut);
  return out;
}

// On ASCII only CR LF makes the count differ from the size: "a\r\nb" has 4 bytes and one pair,
// which gives 3. Writing i + 1 < size() avoids the wrap-around that size() - 1 would cause on
// empty text.
std::size_t characterCount(std::string_view s) {
  if (isAscii(s)) {
    std::size_t n = s.size();
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == '\r' && s[i + 1] == '\n') --n;
    }
    return n;
  }
  return unicode::graphemeCount(s);
}

static bool isAsciiByte(char c) { return static_cast<unsigned char>(c) < 0x80; }

std::string_view firstCharacter(std::string_view s) {
  if (s.empty()) return s;
  // An ASCII character followed by another ASCII one (or nothing) is a
  // cluster of its own, except CR LF.
  if (isAsciiByte(s[0]) && (s.size() == 1 || (isAsciiByte(s[1]) && !(s[0] == '\r' && s[1] == '\n')))) {
    return s.substr(0, 1);
  }
  // Reached when the first two bytes do not settle the matter, for instance "e" followed by a
  // combining accent. The text is not empty here, so there is a front element.
  auto chars = characters(s);
  return chars.front();
}

std::string_view lastCharacter(std::string_view s) {
  if (s.empty()) return s;
  const std::size_t n = s.size();
  // The byte before the last one decides whether the shortcut holds: a final "\n" after "\r"
  // belongs to a two-byte cluster.
  if (isAsciiByte(s[n - 1]) && (n == 1 || (isAsciiByte(s[n - 2]) && !(s[n - 2] == '\r' && s[n - 1] == '\n')))) {
    return s.substr(n - 1);
  }
  auto chars = characters(s);
  return chars.back();
}

std::string_view dropFirst(std::string_view s, std::size_t n) {
  if (n == 0) return s;
  auto chars = characters(s);
  if (chars.size() <= n) return s.substr(s.size());
  return s.substr(static_cast<std::size_t>(chars[n].data() - s.data()));
}

std::string_view dropLast(std::string_view s, std::size_t n) {
  if (n == 0) return s;
  auto chars = characters(s);
  if (chars.size() <= n) return s.substr(0, 0);
  return s.substr(0, static_cast<std::size_t>(chars[chars.size() - n].data() - s.data()));
}

std::string lower(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale keeps the result independent of the user's language, such as the Turkish
  // dotless i. The mapped text may differ in byte length.
  icu::UnicodeString u = toUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string upper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString u = toUnicode(s);
  u.toUpper(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string title(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  // Passing no iterator makes ICU use its own word breaks to find where each title-cased word
  // starts.
  u.toTitle(nullptr, icu::Locale::getRoot());
  return toUtf8(u);
}

std::string nfkc(std::string_view s) {
  // NFKC leaves ASCII unchanged, so no normaliser is needed. If ICU fails below, the input is
  // returned as it was.
  if (isAscii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfkcNormalizer().normalize(toUnicode(s), status);
  return U_FAILURE(status) ? std::string(s) : toUtf8(out);
}

std::string nfc(std::string_view s) { return unicode::nfc(s); }

char32_t firstScalar(std::string_view ch) {
  if (ch.empty()) return 0;
  int32_t i = 0;
  UChar32 c;
  // U8_NEXT moves i past the sequence it read and yields a negative value for ill-formed bytes.
  U8_NEXT(reinterpret_cast<const uint8_t*>(ch.data()), i, static_cast<int32_t>(ch.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) { unicode::appendUtf8(out, c); }

std::string utf8(char32_t c) {
  std::string out;
  appendUtf8(out, c);
  return out;
}

bool isSingleScalar(std::string_view ch) {
  if (ch.empty()) return false;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(ch.data()), i, static_cast<int32_t>(ch.size()), c);
  return static_cast<std::size_t>(i) == ch.size();
}

bool isNumeric(std::string_view ch) {
  if (ch.empty()) return false;
  return u_getIntPropertyValue(static_cast<UChar32>(firstScalar(ch)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(std::string_view ch) {
  if (ch.empty()) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(ch)), UCHAR_ALPHABETIC);
}

bool isWhitespace(std::string_view ch) {
  if (ch.empty()) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(ch)), UCHAR_WHITE_SPACE);
}

bool isUppercase(std::string_view ch) {
  if (ch.empty()) return false;
  const bool single = isSingleScalar(ch);
  const auto c = static_cast<UChar32>(firstScalar(ch));
  if (single && u_hasBinaryProperty(c, UCHAR_UPPERCASE)) return true;
  // Handles clusters such as "E" plus U+0301, which no single-code-point property covers:
  // upper-casing leaves it alone and lower-casing changes it, so it is uppercase. The cased test
  // that follows keeps out "5", which neither mapping changes.
  if (upper(ch) != ch) return false;
  const bool cased = (single && u_hasBinaryProperty(c, UCHAR_CASED)) || lower(ch) != ch;
  return cased;
}

// A byte search suffices, since a valid UTF-8 sequence cannot match in the middle of another
// character.
bool containsScalar(std::string_view s, char32_t c) {
  return s.find(utf8(c)) != std::string_view::npos;
}

// Scans left to right and resumes after each match in `s`, so inserted text is not searched again:
// replacing "aa" with "b" in "aaa" gives "ba".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    // An empty `from` matches at every position without moving pos, so the loop must stop; the
    // input then comes back unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string removeAll(std::string_view s, std::string_view what) { return replaceAll(s, what, ""); }

// Gives at least one part: "" yields one empty part, and a trailing separator yields an empty last
// part. The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, hit - start));
    start = hit + 1;
  }
}

}  // namespace tolvane::voxmere::lexora::text
