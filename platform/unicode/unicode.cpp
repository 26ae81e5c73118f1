/*
 * Implements UTF-8 text operations on top of ICU, with positions counted in bytes. Normalization,
 * folding and lower-casing let ICU append to a string through a byte sink and turn a failed status
 * into an exception. Counting and truncating by grapheme share one walker over a per-thread break
 * iterator. The normalizer and the iterators are created on first use, so callers need no setup
 * step.
 */
#include "platform/unicode/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace tolvane::unicode {

namespace {

bool isAscii(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: there 0xC3, the first byte of "é", would be negative
    // and pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

const icu::Normalizer2& nfcNormalizer() {
  // Initialized once, even when threads race; if the check throws, the next call tries again. ICU
  // owns the instance, so nothing here deletes it.
  static const icu::Normalizer2* normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    check(status, "NFC normalizer unavailable");
    return instance;
  }();
  return *normalizer;
}

struct UTextClose {
  void operator()(UText* text) const { utext_close(text); }
};

// Creating a break iterator loads rule data; each thread keeps one.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    check(status, "grapheme break iterator unavailable");
    return created;
  }();
  return *iterator;
}

// Calls visit(byteOffset) for each grapheme boundary after the start, in
// order, until visit returns false.
template <typename Visit>
void forEachGraphemeEnd(std::string_view text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextClose> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  check(status, "cannot read UTF-8 text");
  // `visit` must not start another walk on this thread: it would move this same iterator to other
  // text.
  icu::BreakIterator& breaks = characterBreaks();
  breaks.setText(utext.get(), status);
  check(status, "cannot iterate grapheme clusters");
  breaks.first();
  // Over a UTF-8 UText the boundaries are byte offsets: "e" plus a combining acute, then "x",
  // gives 3 and 4. Empty text yields DONE at once, so nothing is visited.
  for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next()) {
    if (!visit(static_cast<std::size_t>(end))) break;
  }
  // The iterator keeps a pointer to the text; leave it on empty text.
  breaks.setText(icu::UnicodeString());
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative when it is ill-formed, as for E2 80
    // cut off by the end.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string nfc(std::string_view text) {
  // ASCII text is already in NFC, so a plain copy does.
  if (isAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  nfcNormalizer().normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                                status);
  check(status, "NFC normalization failed");
  return out;
}

bool isNfc(std::string_view text) {
  if (isAscii(text)) return true;
  UErrorCode status = U_ZERO_ERROR;
  bool result =
      nfcNormalizer().isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  check(status, "NFC check failed");
  return result;
}

std::size_t scalarCount(std::string_view text) noexcept {
  std::size_t count = 0;
  // "a€" is 61 E2 82 AC; the last two bytes match 10xxxxxx and are skipped, giving 2.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  forEachGraphemeEnd(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string truncateGraphemes(std::string_view text, std::size_t n) {
  // The walk counts a cluster before comparing, so n = 0 would otherwise keep one.
  if (n == 0) return {};
  std::size_t taken = 0;
  // Stands when the text has fewer than n clusters. For "abcdef" and n = 2, the boundary at 1 goes
  // on and the one at 2 sets the cut and stops.
  std::size_t cut = text.size();
  forEachGraphemeEnd(text, [&](std::size_t end) {
    if (++taken < n) return true;
    cut = end;
    return false;
  });
  return std::string(text.substr(0, cut));
}

std::string caseFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                         nullptr, status);
  check(status, "case folding failed");
  return out;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  // Four bytes hold the longest sequence, so an error can only mean the value is no scalar.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(codePoint), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(len));
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  check(status, "lower-casing failed");
  return out;
}

std::string trimWhitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed byte does not count as whitespace: it ends the trimming and is kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  // All-whitespace text already has start at length, so this loop is skipped and the result is
  // empty.
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool isLetterMarkOrNumber(char32_t codePoint) {
  return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::size_t utf8PrefixLength(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // At most three continuation bytes belong to the sequence cut through.
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Still on a continuation byte means no lead byte was near, so the limit stands: eight 80 bytes
  // with limit 5 step back to 2 and return 5. "a€" with limit 3 steps back to 1, the lead byte E2,
  // and returns 1.
  return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? limit : cut;
}

}  // namespace tolvane::unicode
