/*
 * Converts text to phonemes by walking its units from right to left, because a word's reading can
 * depend on the sound that follows it. The call operator tokenizes and regroups the input, then
 * looks up single tokens directly and sends groups through resolveGroup and, after it,
 * resolveTokens. A TokenContext travels along the walk: tokenContext derives the next one from the
 * phonemes just found. A last pass runs left to right, merges each group into one token and builds
 * the output string. The converter's own members are not changed by a conversion.
 */
#include "packages/voxmere/lexora/g2p.h"

#include "packages/voxmere/lexora/markup.h"
#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"
#include "packages/voxmere/lexora/tokenize.h"

#include <algorithm>
#include <tuple>

namespace tolvane::voxmere::lexora {
namespace {

// An empty text also counts as junk, since the loop finds nothing against it.
bool allJunk(std::string_view s) {
  for (auto ch : text::characters(s)) {
    if (!subtokenJunks().contains(ch)) return false;
  }
  return true;
}

// The last token's whitespace is left out: it separates the group from what follows and must not
// make needsSpaces see a space inside the group.
std::string groupText(const std::vector<TokenRef>& tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    out += tokens[i]->text;
    if (i + 1 < tokens.size()) out += tokens[i]->whitespace;
  }
  return out;
}

// Pieces need spaces between them when the text has a space or "/", or mixes
// letters, numbers and other characters (junk aside).
bool needsSpaces(const std::string& text) {
  if (text.find(' ') != std::string::npos || text.find('/') != std::string::npos) return true;
  bool letters = false, numbers = false, others = false;
  for (auto ch : text::characters(text)) {
    if (subtokenJunks().contains(ch)) continue;
    if (text::isLetter(ch)) {
      letters = true;
    } else if (text::isNumeric(ch)) {
      numbers = true;
    } else {
      others = true;
    }
  }
  // At least two of the three kinds must occur: "abc12" has letters and numbers and needs spaces,
  // "abc" has one kind and does not.
  return static_cast<int>(letters) + static_cast<int>(numbers) + static_cast<int>(others) > 1;
}

}  // namespace

G2P::G2P(std::optional<std::string> version, bool british, std::string unk)
    : G2P(std::move(version), british, std::move(unk), installedBundle(british)) {}

// The lexicon is built before the tagger's word list, so when both lack resources the lexicon's
// error is the one thrown.
G2P::G2P(std::optional<std::string> version, bool british, std::string unk, const ResourceBundle& bundle)
    : version_(std::move(version)),
      british_(british),
      lexicon_(british, bundle),
      tagLexicon_(std::make_shared<const TagLexicon>(TagLexicon::load(bundle))),
      unk_(std::move(unk)) {}

// The first scalar that belongs to one of the three sets decides nextVowel. Stress marks belong to
// none, so "ˈæ" is decided by "æ". Absent phonemes, or ones with no deciding scalar, pass on the
// value from the right; punctuation clears it. nextIsTo is worked out afresh from this token.
TokenContext G2P::tokenContext(const TokenContext& ctx, const Phonemes& phonemes, const MToken& token) {
  TokenContext next;
  next.nextVowel = ctx.nextVowel;
  if (phonemes) {
    for (char32_t c : text::scalars(*phonemes)) {
      if (nonQuotePuncts().contains(c)) {
        next.nextVowel = std::nullopt;
        break;
      }
      if (vowels().contains(c)) {
        next.nextVowel = true;
        break;
      }
      if (consonants().contains(c)) {
        next.nextVowel = false;
        break;
      }
    }
  }
  next.nextIsTo = token.text == "to" || token.text == "To" || (token.text == "TO" && (token.tag == "TO" || token.tag == "IN"));
  return next;
}

void G2P::resolveTokens(std::vector<TokenRef>& tokens) {
  const bool spaced = needsSpaces(groupText(tokens));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto& t = *tokens[i];
    if (t.phonemes) {
      // Prespace is set on pieces that arrive with phonemes, and not on the first, which has no
      // piece before it.
      if (i > 0 && t.underscore) t.underscore->prespace = spaced;
      continue;
    }
    // This test comes before the junk test, so a closing mark such as "!" is spoken as itself even
    // if it also counts as junk.
    if (i + 1 == tokens.size() && text::characterCount(t.text) == 1 && nonQuotePuncts().contains(t.text)) {
      t.phonemes = t.text;
      t.setRating(3);
    } else if (allJunk(t.text)) {
      t.phonemes = "";
      t.setRating(3);
    }
  }
  // Pieces read with spaces between them are separate words, and each keeps its own stress.
  if (spaced) return;

  struct Entry {
    bool primary;
    int weight;
    std::size_t index;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& ps = tokens[i]->phonemes;
    if (ps && !ps->empty()) entries.push_back({ps->find(kPrimaryStress) != std::string::npos, stressWeight(ps), i});
  }
  // A single character before one other sounding piece acts as a prefix: in "e" + "Book" the
  // second piece drops from "bˈʊk" to "bˌʊk".
  if (entries.size() == 2 && text::characterCount(tokens[entries[0].index]->text) == 1) {
    auto& second = *tokens[entries[1].index];
    second.phonemes = applyStress(second.phonemes, -0.5);
    return;
  }
  if (entries.size() < 2) return;
  const auto primaries = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.primary; }));
  // Up to half the pieces, rounded up, may keep a primary stress. With three pieces the limit is
  // (3 + 1) / 2 = 2, so balancing starts when all three have one.
  if (primaries <= (entries.size() + 1) / 2) return;
  // Pieces without a primary stress come first, then lighter ones, then earlier ones. The index
  // makes the order complete, so the result does not depend on how the sort treats ties.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.primary, a.weight, a.index) < std::tie(b.primary, b.weight, b.index);
  });
  for (std::size_t k = 0; k < entries.size() / 2; ++k) {
    auto& t = *tokens[entries[k].index];
    t.phonemes = applyStress(t.phonemes, -0.5);
  }
}

// Tries the longest run ending at `right` first and shortens it from the left. A hit moves `right`
// to the start of the run; a single piece that fails is given up. For "qqq" + "World" the pair
// fails, "World" is found, then "qqq" fails alone. Each turn shrinks the window or lowers `right`,
// so the loop ends.
void G2P::resolveGroup(std::vector<TokenRef>& group, TokenContext& ctx) const {
  std::size_t left = 0;
  std::size_t right = group.size();
  while (left < right) {
    // A run holding an alias or ready phonemes is not looked up as a whole, since a hit would
    // overwrite what that piece already has.
    const bool blocked = std::any_of(group.begin() + static_cast<std::ptrdiff_t>(left),
                                     group.begin() + static_cast<std::ptrdiff_t>(right), [](const TokenRef& t) {
                                       return (t->underscore && t->underscore->alias) || t->phonemes;
                                     });
    Pronunciation found;
    TokenRef merged;
    if (!blocked) {
      merged = mergeTokens(std::vector<TokenRef>(group.begin() + static_cast<std::ptrdiff_t>(left),
                                                 group.begin() + static_cast<std::ptrdiff_t>(right)),
                           std::nullopt);
      found = lexicon_(*merged, ctx);
    }
    if (found.phonemes) {
      group[left]->phonemes = found.phonemes;
      group[left]->setRating(found.rating);
      for (std::size_t k = left + 1; k < right; ++k) {
        // The first piece carries the sound of the whole run. The others get empty rather than
        // absent phonemes, so resolveTokens takes them as done and they stay silent.
        group[k]->phonemes = "";
        group[k]->setRating(found.rating);
      }
      ctx = tokenContext(ctx, found.phonemes, *merged);
      right = left;
      left = 0;
    } else if (left + 1 < right) {
      ++left;
    } else {
      --right;
      auto& t = *group[right];
      if (!t.phonemes && allJunk(t.text)) {
        t.phonemes = "";
        t.setRating(3);
      }
      left = 0;
    }
  }
}

G2P::Result G2P::operator()(std::string_view input, bool preprocessText) const {
  PreprocessResult prepared;
  if (preprocessText) {
    prepared = preprocess(input);
  } else {
    // Without preprocessing there are no feature spans, and markup characters reach the tokenizer
    // as plain text.
    prepared.text = std::string(input);
  }
  const PartOfSpeechTagger tagger(*tagLexicon_);
  auto units = retokenize(foldLeft(tokenize(prepared.text, prepared.featureSpans, tagger), unk_));

  TokenContext ctx;
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    if (auto* single = std::get_if<TokenRef>(&*it)) {
      auto& token = **single;
      // Phonemes set before the lookup, for instance by markup, stand with their rating, yet still
      // shape the context for the word to the left.
      if (!token.phonemes) {
        auto found = lexicon_(*token.cloned(), ctx);
        token.phonemes = found.phonemes;
        token.setRating(found.rating);
      }
      ctx = tokenContext(ctx, token.phonemes, token);
    } else {
      auto& group = std::get<TokenGroup>(*it).tokens;
      resolveGroup(group, ctx);
      resolveTokens(group);
    }
  }

  Result result;
  result.tokens.reserve(units.size());
  for (auto& unit : units) {
    if (auto* single = std::get_if<TokenRef>(&unit)) {
      result.tokens.push_back(*single);
    } else {
      result.tokens.push_back(mergeTokens(std::get<TokenGroup>(unit).tokens, unk_));
    }
  }
  for (auto& token : result.tokens) {
    // An absent version takes this path too: "2.0" alone keeps the flap and the glottal stop.
    if (version_ != "2.0" && token->phonemes) {
      token->phonemes = text::replaceAll(text::replaceAll(*token->phonemes, "\u027E", "T"), "\u0294", "t");
    }
    // The marker goes into the string while the token's phonemes stay absent, so a caller can
    // still tell an unknown word from a silent one.
    result.phonemes += token->phonemes ? *token->phonemes : unk_;
    result.phonemes += token->whitespace;
  }
  return result;
}

}  // namespace tolvane::voxmere::lexora
