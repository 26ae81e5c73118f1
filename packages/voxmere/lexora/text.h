// Unicode text helpers of the G2P module. Text is UTF-8; a "character" is a
// user-perceived character (an extended grapheme cluster). Pure ASCII takes
// fast paths, since nearly every word and phoneme lookup is ASCII or a few
// single-code-point phoneme symbols.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::voxmere::lexora::text {

// The grapheme clusters of `s`, in order, as views into `s`.
std::vector<std::string_view> characters(std::string_view s);
std::size_t characterCount(std::string_view s);

// ICU word-rule segments of `s` as byte ranges, spaces and punctuation
// included; wordLike is true for words and numbers.
struct WordSegment {
  std::size_t begin;
  std::size_t end;
  bool wordLike;
};
std::vector<WordSegment> wordSegments(std::string_view s);
std::string_view firstCharacter(std::string_view s);  // "" for ""
std::string_view lastCharacter(std::string_view s);   // "" for ""
// `s` without its first / last `n` characters (empty when it has fewer).
std::string_view dropFirst(std::string_view s, std::size_t n);
std::string_view dropLast(std::string_view s, std::size_t n);

// Full Unicode case mappings in the root locale.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Title case of each word (first letter upper, the rest lower).
std::string title(std::string_view s);

std::string nfkc(std::string_view s);
std::string nfc(std::string_view s);

// The first code point of `ch` (U+FFFD for invalid UTF-8, 0 for "").
char32_t firstScalar(std::string_view ch);
// Decodes UTF-8; invalid bytes become U+FFFD.
std::vector<char32_t> scalars(std::string_view s);
void appendUtf8(std::string& out, char32_t c);
std::string utf8(char32_t c);
bool isSingleScalar(std::string_view ch);

// Properties of a character's first code point.
bool isNumeric(std::string_view ch);     // Numeric_Type other than None
bool isLetter(std::string_view ch);      // Alphabetic
bool isWhitespace(std::string_view ch);  // White_Space
// Uppercase as the token record defines it: a single code point with the
// Uppercase property, or a cased character that upper-casing leaves unchanged.
bool isUppercase(std::string_view ch);

bool containsScalar(std::string_view s, char32_t c);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string removeAll(std::string_view s, std::string_view what);
// Splits at every `sep`, keeping empty parts.
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace tolvane::voxmere::lexora::text
