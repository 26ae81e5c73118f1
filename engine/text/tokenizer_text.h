#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers shared by the tokenizer's loading, encoding and decoding.
namespace nerrin::tokenizer_text {

// The length of the UTF-8 character at pos; fails with
// "nerrin: tokenizer: input is not valid UTF-8" when none starts there.
std::size_t utf8_char_len(std::string_view text, std::size_t pos);

// Every non-overlapping occurrence of pattern, left to right, replaced by
// replacement; an empty pattern leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace nerrin::tokenizer_text
