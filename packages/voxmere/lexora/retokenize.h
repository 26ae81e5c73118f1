// Cuts tagged tokens into pieces (words, numbers, hyphen runs, single
// symbols), settles currency symbols, dashes and punctuation on the spot,
// records a currency symbol on the amount after it, reads a 2 between letters
// as "to", and gathers pieces written without space between them into groups.
#pragma once

#include "packages/voxmere/lexora/token.h"

#include <variant>
#include <vector>

namespace tolvane::voxmere::lexora {

// A single token, or a group of tokens written without space between them.
struct TokenGroup {
  std::vector<TokenRef> tokens;
};
using TokenUnit = std::variant<TokenRef, TokenGroup>;

std::vector<TokenUnit> retokenize(const std::vector<TokenRef>& tokens);

}  // namespace tolvane::voxmere::lexora
