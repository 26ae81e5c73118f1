/*
 * Turns the tagger's slices of a text into tokens and later joins tokens that belong to one word.
 * tokenize cuts the text at the slice bounds, lets mapTag choose each tag, then writes the markup
 * spans into the tokens they overlap. A phoneme override marks the tokens after its first as
 * non-heads, and foldLeft reads that mark to merge them into the token before.
 */
#include "packages/voxmere/lexora/tokenize.h"

#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

namespace tolvane::voxmere::lexora {
namespace {

// Capitals decide between proper and common noun: "NASA" (four characters, all upper case) and
// "Paris" (capital, then lower case) give NNP, while "HELLO" is too long for the first test, fails
// the second and gives NN.
std::string nounTag(std::string_view text) {
  if (!text.empty() && text == text::upper(text) && text::characterCount(text) < 5) return "NNP";
  auto first = text::firstCharacter(text);
  std::string_view rest = text.substr(first.size());
  if (text::isUppercase(first) && rest == text::lower(rest)) return "NNP";
  return "NN";
}

// Works by spelling alone. The irregular past forms must come before the suffix tests, or "was"
// would end as VBZ through its final "s".
std::string verbTag(std::string_view text) {
  const std::string lowered = text::lower(text);
  if (lowered == "used" || lowered.ends_with("ed")) return "VBD";
  if (lowered == "was" || lowered == "were" || lowered == "did" || lowered == "had") return "VBD";
  if (lowered.ends_with("ing")) return "VBG";
  if (lowered.ends_with("s")) return "VBZ";
  return "VB";
}

std::string untaggedTag(std::string_view text) {
  for (auto ch : text::characters(text)) {
    if (!text::isLetter(ch)) return "NFP";
  }
  return "NN";
}

}  // namespace

// The text outranks the tagger's class: currency signs, "#" and texts with a numeric character are
// settled before `tag` is looked at, so "3rd" is CD even when tagged as a noun.
std::string mapTag(std::string_view text, std::optional<TagClass> tag) {
  if (currencies().count(text)) return "$";
  if (text == "#") return "#";
  for (auto ch : text::characters(text)) {
    if (text::isNumeric(ch)) return "CD";
  }
  if (!tag) return untaggedTag(text);
  switch (*tag) {
    case TagClass::PersonalName:
    case TagClass::PlaceName:
    case TagClass::OrganizationName: return "NNP";
    case TagClass::Noun: return nounTag(text);
    case TagClass::Verb: return verbTag(text);
    case TagClass::Adjective: return "JJ";
    case TagClass::Adverb: return "RB";
    case TagClass::Pronoun: return "PRP";
    case TagClass::Determiner: return "DT";
    case TagClass::Preposition: return text::lower(text) == "to" ? "TO" : "IN";
    case TagClass::Conjunction: return "CC";
    case TagClass::Interjection: return "UH";
    case TagClass::Classifier: return "CD";
    case TagClass::OpenParenthesis: return "-LRB-";
    case TagClass::CloseParenthesis: return "-RRB-";
    case TagClass::OpenQuote: return "``";
    case TagClass::CloseQuote: return "\"\"";
    case TagClass::SentenceTerminator: return ".";
    case TagClass::Dash: return ":";
    case TagClass::WordJoiner:
    case TagClass::OtherPunctuation:
      if (text == "," || text == "$" || text == "#") return std::string(text);
      return ":";
    default: return untaggedTag(text);
  }
}

std::vector<TokenRef> tokenize(std::string_view text, const std::vector<FeatureSpan>& featureSpans,
                               const PartOfSpeechTagger& tagger) {
  const auto slices = tagger.tag(text);
  std::vector<TokenRef> tokens;
  tokens.reserve(slices.size());
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const auto& slice = slices[i];
    const std::string_view piece = text.substr(slice.begin, slice.end - slice.begin);
    // Slices must be ascending and not overlap, since the length below is an unsigned difference.
    // The last token's whitespace runs to the end of the text.
    const std::size_t next = i + 1 < slices.size() ? slices[i + 1].begin : text.size();
    tokens.push_back(makeToken(std::string(piece), mapTag(piece, slice.tag),
                               std::string(text.substr(slice.end, next - slice.end))));
  }
  // Spans apply in list order, so a later one overwrites the same field set by an earlier one.
  for (const auto& span : featureSpans) {
    std::vector<TokenRef> covered;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      // Half-open ranges: a span from 3 to 5 covers a slice from 4 to 8 in full, but not one that
      // ends at 3.
      if (slices[i].begin < span.end && span.begin < slices[i].end) covered.push_back(tokens[i]);
    }
    if (covered.empty()) continue;
    if (const auto* stress = std::get_if<FeatureSpan::Stress>(&span.kind)) {
      for (auto& t : covered) t->underscore->stress = stress->value;
    } else if (const auto* override = std::get_if<FeatureSpan::PhonemeOverride>(&span.kind)) {
      for (std::size_t j = 0; j < covered.size(); ++j) {
        covered[j]->underscore->isHead = j == 0;
        // The first token carries the whole pronunciation. The others get an empty string, not an
        // absent one, because an absent one would be merged in as `unk`.
        covered[j]->phonemes = j == 0 ? override->phonemes : std::string();
        covered[j]->underscore->rating = 5;
      }
    } else {
      const auto& flags = std::get<FeatureSpan::NumFlags>(span.kind);
      for (auto& t : covered) t->underscore->numFlags = flags.flags;
    }
  }
  return tokens;
}

std::vector<TokenRef> foldLeft(const std::vector<TokenRef>& tokens, const std::string& unk) {
  std::vector<TokenRef> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) {
    if (token->underscore && !token->underscore->isHead && !out.empty()) {
      // A run is merged pairwise from the left, and the new token replaces the last output,
      // leaving the input tokens unchanged. A non-head with nothing before it is kept as it is.
      out.back() = mergeTokens({out.back(), token}, unk);
    } else {
      out.push_back(token);
    }
  }
  return out;
}

}  // namespace tolvane::voxmere::lexora
