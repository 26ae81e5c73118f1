// The token record shared by every stage of the G2P pipeline and the lexicon.
// Tokens and their annotation records are shared references: several lists
// may hold the same token and see each other's changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::voxmere::lexora {

struct MToken {
  // Annotations the stages add on the way.
  struct Underscore {
    bool isHead = true;
    std::optional<std::string> alias;
    std::optional<double> stress;
    std::optional<std::string> currency;
    std::string numFlags;
    bool prespace = false;
    std::optional<std::int64_t> rating;

    std::shared_ptr<Underscore> cloned() const { return std::make_shared<Underscore>(*this); }
  };

  std::string text;
  std::string tag;
  std::string whitespace;
  std::optional<std::string> phonemes;
  std::optional<double> startTS;
  std::optional<double> endTS;
  std::shared_ptr<Underscore> underscore;

  // Reads `underscore->rating`; absent without a record.
  std::optional<std::int64_t> rating() const { return underscore ? underscore->rating : std::nullopt; }
  // Stores into the record; does nothing without one.
  void setRating(std::optional<std::int64_t> value) {
    if (underscore) underscore->rating = value;
  }

  // A new, independent token (the record is copied too).
  std::shared_ptr<MToken> cloned() const;
  // One line for debugging.
  std::string description() const;
};

using TokenRef = std::shared_ptr<MToken>;

// A fresh record as the tokenizer makes it: head, no annotations.
std::shared_ptr<MToken::Underscore> makeUnderscore();
TokenRef makeToken(std::string text, std::string tag, std::string whitespace,
                   std::shared_ptr<MToken::Underscore> underscore = makeUnderscore());

// What the lexicon is told about the word to the right of a token.
struct TokenContext {
  std::optional<bool> nextVowel;
  bool nextIsTo = false;
};

// Fuses a run of adjacent tokens into one new token; the inputs are unchanged.
// Phonemes are absent when `unk` is absent; otherwise missing phonemes stand
// as `unk`.
TokenRef mergeTokens(const std::vector<TokenRef>& tokens, const std::optional<std::string>& unk);

}  // namespace tolvane::voxmere::lexora
