// Tagged tokens of a preprocessed text: one token per tagger token, its tag
// mapped onto the treebank-style tag set, the text up to the next token as
// its whitespace, and the markup features written into the tokens they cover.
#pragma once

#include "packages/voxmere/lexora/markup.h"
#include "packages/voxmere/lexora/tagger.h"
#include "packages/voxmere/lexora/token.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::voxmere::lexora {

std::vector<TokenRef> tokenize(std::string_view text, const std::vector<FeatureSpan>& featureSpans,
                               const PartOfSpeechTagger& tagger);

// One of: $ # CD NNP NN VBD VBG VBZ VB JJ RB PRP DT TO IN CC UH -LRB- -RRB- `` "" . : , NFP
std::string mapTag(std::string_view tokenText, std::optional<TagClass> tag);

// Glues every token that does not begin a word onto the one before it.
std::vector<TokenRef> foldLeft(const std::vector<TokenRef>& tokens, const std::string& unk);

}  // namespace tolvane::voxmere::lexora
