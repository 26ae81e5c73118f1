/*
 * Gives the tokenizer a checked character length, which turns the zero result of the Unicode layer
 * into an error, and a literal byte-wise replacement.
 */
#include "engine/text/tokenizer_text.h"

#include "engine/core/error.h"
#include "engine/text/unicode.h"

namespace nerrin::tokenizer_text {

std::size_t utf8_char_len(std::string_view text, std::size_t pos) {
  const std::size_t length = unicode::utf8_sequence_length(text, pos);
  if (length == 0) fail("nerrin: tokenizer: input is not valid UTF-8");
  return length;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes behind each hit, so inserted text is never scanned again: "aa" to "b" turns
  // "aaa" into "ba".
  for (std::size_t hit = text.find(pattern); hit != std::string_view::npos; hit = text.find(pattern, pos)) {
    out.append(text, pos, hit - pos);
    out.append(replacement);
    pos = hit + pattern.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace nerrin::tokenizer_text
