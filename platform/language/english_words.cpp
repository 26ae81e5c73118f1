/*
 * Splits text with ICU's English word break iterator: the UTF-8 is converted to UTF-16, walked
 * boundary by boundary, and each kept segment is converted back.
 */
#include "platform/language/english_words.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace tolvane::language {

std::vector<std::string> englishWords(std::string_view text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status));
  if (U_FAILURE(status) || !iterator) throw std::runtime_error("the English word break rules are unavailable");
  iterator->setText(unicode);
  int32_t start = iterator->first();
  // The rule status read in the loop belongs to the segment that ends at the current boundary, so
  // it describes start to end.
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
    // Segments ruled "none" are spaces and punctuation.
    if (iterator->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
    std::string word;
    // The offsets count UTF-16 units, not bytes of `text`.
    unicode.tempSubStringBetween(start, end).toUTF8String(word);
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace tolvane::language
