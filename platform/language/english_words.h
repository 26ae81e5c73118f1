// English word segmentation: the words of a text as a word tokenizer for
// English yields them (letters, numbers and ideographs; spaces and punctuation
// are not words). Stands in for the system language framework's word tokenizer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::language {

// The words of a UTF-8 text in order, as UTF-8 slices of it. Invalid UTF-8 is
// read with U+FFFD in place of the bad bytes (which is never a word).
std::vector<std::string> englishWords(std::string_view text);

}  // namespace tolvane::language
