/*
 * Creates, copies, prints and merges the tokens of the module. Tokens are handled through shared
 * pointers, and each may carry a second shared record, its underscore, which can be null. Merging
 * folds a run of tokens into a new one with a fresh record and leaves the inputs unchanged.
 */
#include "packages/voxmere/lexora/token.h"

#include "packages/voxmere/lexora/text.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace tolvane::voxmere::lexora {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Uppercase characters weigh 2, every other character 1.
int capitalisationScore(const std::string& s) {
  int score = 0;
  for (auto ch : text::characters(s)) score += text::isUppercase(ch) ? 2 : 1;
  return score;
}

}  // namespace

std::shared_ptr<MToken> MToken::cloned() const {
  auto copy = std::make_shared<MToken>(*this);
  // The copy constructor copied only the pointer, so without this step both tokens would share one
  // record. A null record stays null.
  if (underscore) copy->underscore = underscore->cloned();
  return copy;
}

std::string MToken::description() const {
  std::string out = "MToken(text: " + quoted(text) + ", tag: " + quoted(tag) + ", whitespace: " + quoted(whitespace) +
                    ", phonemes: ";
  out += phonemes ? "Optional(" + quoted(*phonemes) + ")" : "nil";
  out += ", rating: ";
  auto r = rating();
  out += r ? "Optional(" + std::to_string(*r) + ")" : "nil";
  return out + ")";
}

std::shared_ptr<MToken::Underscore> makeUnderscore() { return std::make_shared<MToken::Underscore>(); }

// The record is not cloned: the token shares it with any other holder of the pointer.
TokenRef makeToken(std::string text, std::string tag, std::string whitespace,
                   std::shared_ptr<MToken::Underscore> underscore) {
  auto t = std::make_shared<MToken>();
  t->text = std::move(text);
  t->tag = std::move(tag);
  t->whitespace = std::move(whitespace);
  t->underscore = std::move(underscore);
  return t;
}

// Without `unk` the merged phonemes stay unset; with it, each token lacking phonemes contributes
// `unk`. An empty list gives an empty token without a rating. The pointers in `tokens` must not be
// null.
TokenRef mergeTokens(const std::vector<TokenRef>& tokens, const std::optional<std::string>& unk) {
  auto merged = std::make_shared<MToken>();
  auto record = makeUnderscore();
  merged->underscore = record;

  std::set<double> stressValues;
  std::optional<std::string> currency;
  std::optional<std::int64_t> rating;
  bool ratingMissing = tokens.empty();
  std::set<char32_t> flags;
  for (const auto& t : tokens) {
    const auto& u = t->underscore;
    if (u && u->stress) stressValues.insert(*u->stress);
    if (u && u->currency && (!currency || *u->currency > *currency)) currency = u->currency;
    auto r = t->rating();
    // The lowest rating wins, but a single token without one leaves the merged rating empty.
    if (!r) {
      ratingMissing = true;
    } else if (!rating || *r < *rating) {
      rating = r;
    }
    if (u) {
      for (char32_t c : text::scalars(u->numFlags)) flags.insert(c);
    }
  }
  // Tokens without stress are ignored; the rest must agree. Stresses 1 and 1 give 1, while 1 and 2
  // give none.
  record->stress = stressValues.size() == 1 ? std::optional<double>(*stressValues.begin()) : std::nullopt;
  record->currency = currency;
  record->rating = ratingMissing ? std::nullopt : rating;
  // The set removes duplicates and sorts by code point, so flags "ba" and "a" become "ab".
  for (char32_t c : flags) text::appendUtf8(record->numFlags, c);

  if (unk) {
    std::string ps;
    for (const auto& t : tokens) {
      // A space goes in only between non-blank output and real phonemes, so there is no leading or
      // doubled space, and none before `unk`.
      const bool wantsSpace = t->underscore && t->underscore->prespace && !ps.empty() &&
                              !text::isWhitespace(text::lastCharacter(ps)) && t->phonemes && !t->phonemes->empty();
      if (wantsSpace) ps += ' ';
      ps += t->phonemes ? *t->phonemes : *unk;
    }
    merged->phonemes = std::move(ps);
  }

  // Starts below the lowest possible score, 0 for empty text, so the first token's tag is taken at
  // once. Only a higher score replaces it: "NASA" scores 8 and beats "launch" with 6, and ties
  // keep the earlier tag.
  int bestScore = -1;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    merged->text += t->text;
    // The last token's whitespace is left out of the text because it becomes the merged token's
    // own whitespace below.
    if (i + 1 < tokens.size()) merged->text += t->whitespace;
    int score = capitalisationScore(t->text);
    if (score > bestScore) {
      bestScore = score;
      merged->tag = t->tag;
    }
  }
  if (!tokens.empty()) {
    merged->whitespace = tokens.back()->whitespace;
    merged->startTS = tokens.front()->startTS;
    merged->endTS = tokens.back()->endTS;
    const auto& first = tokens.front()->underscore;
    record->isHead = first ? first->isHead : true;
    record->prespace = first ? first->prespace : false;
  }
  return merged;
}

}  // namespace tolvane::voxmere::lexora
