#pragma once

#include <string_view>
#include <vector>

#include "engine/text/regex.h"
#include "engine/text/tokenizer.h"

// Splitting one pre-tokenizer word by a pattern with a split behavior.
namespace nerrin::word_split {

// By every non-overlapping occurrence of a literal pattern.
void split_literal(const Tokenizer::Word& word, std::string_view pattern, Tokenizer::SplitBehavior behavior,
                   std::vector<Tokenizer::Word>& out);

// By the successive matches of a regular expression.
void split_regex(const Tokenizer::Word& word, const Regex& re, Tokenizer::SplitBehavior behavior,
                 std::vector<Tokenizer::Word>& out);

// Around numeric characters (general categories Nd, Nl, No): each one alone,
// or runs of them together.
void split_digits(const Tokenizer::Word& word, bool individual, std::vector<Tokenizer::Word>& out);

}  // namespace nerrin::word_split
