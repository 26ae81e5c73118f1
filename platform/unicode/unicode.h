#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode text operations on UTF-8. Ill-formed bytes pass through the
// transforming functions unchanged (each counts as one grapheme); check
// isValidUtf8 first where ill-formed text must be refused.
namespace tolvane::unicode {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);
bool isNfc(std::string_view text);

// Number of extended grapheme clusters ("user-perceived characters").
std::size_t graphemeCount(std::string_view text);

// Number of Unicode scalars of valid UTF-8 text (its non-continuation bytes).
std::size_t scalarCount(std::string_view text) noexcept;

// The first n extended grapheme clusters; the whole text when it has fewer.
std::string truncateGraphemes(std::string_view text, std::size_t n);

// The longest prefix length of at most `limit` bytes that does not end
// inside a UTF-8 sequence (the whole length when the text fits).
std::size_t utf8PrefixLength(std::string_view text, std::size_t limit);

// Full case folding (default mappings, e.g. "ß" -> "ss").
std::string caseFold(std::string_view text);

// Appends one code point as UTF-8; a value that is no scalar (a surrogate or
// past U+10FFFF) becomes U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

// Full lower-casing with the root locale's rules (e.g. "İ" -> "i̇", "ß" stays).
std::string toLower(std::string_view text);

// Removes leading and trailing code points with the White_Space property.
std::string trimWhitespace(std::string_view text);

// Whether the code point is a letter, mark or number (general categories L*, M*, N*).
bool isLetterMarkOrNumber(char32_t codePoint);

}  // namespace tolvane::unicode
