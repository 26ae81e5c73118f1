// The English grapheme-to-phoneme converter: markup, tagging, retokenization,
// lookup of every token and group from the last to the first with what is
// known about the word that follows, stress balancing of groups, and the
// phoneme string with the tokens it was made from. Immutable after
// construction; a conversion never fails.
#pragma once

#include "packages/voxmere/lexora/lexicon.h"
#include "packages/voxmere/lexora/retokenize.h"
#include "packages/voxmere/lexora/tagger.h"
#include "packages/voxmere/lexora/token.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::voxmere::lexora {

class G2P {
 public:
  struct Result {
    std::string phonemes;
    std::vector<TokenRef> tokens;
  };

  // Builds the lexicon and the tagger's word list from the installed bundle
  // (or the given one). Throws what Lexicon throws, and LexiconError
  // missingResource "en_pos" without the tagger's word list.
  G2P(std::optional<std::string> version, bool british, std::string unk);
  G2P(std::optional<std::string> version, bool british, std::string unk, const ResourceBundle& bundle);

  Result operator()(std::string_view text, bool preprocess = true) const;

  const Lexicon& lexicon() const { return lexicon_; }
  const std::string& unk() const { return unk_; }
  // The tagger of one conversion.
  PartOfSpeechTagger tagger() const { return PartOfSpeechTagger(*tagLexicon_); }

  // The context for the token to the left of `token`.
  static TokenContext tokenContext(const TokenContext& ctx, const Phonemes& phonemes, const MToken& token);
  // Finishes one group after its lookups: prespaces, junk pieces, stress balance.
  static void resolveTokens(std::vector<TokenRef>& tokens);

 private:
  void resolveGroup(std::vector<TokenRef>& group, TokenContext& ctx) const;

  std::optional<std::string> version_;
  bool british_;
  Lexicon lexicon_;
  std::shared_ptr<const TagLexicon> tagLexicon_;
  std::string unk_;
};

}  // namespace tolvane::voxmere::lexora
