// The lexicon's per-token entry: normalise the word, look it up with the
// stress its capitalisation asks for, add a currency unit, apply the token's
// own stress, and read numbers that no entry covers.
#include "packages/voxmere/lexora/lexicon.h"

#include "packages/voxmere/lexora/text.h"

#include <algorithm>

namespace tolvane::voxmere::lexora {

Pronunciation Lexicon::operator()(const MToken& token, const TokenContext& ctx) const {
  const auto& record = token.underscore;
  std::string word = record && record->alias ? *record->alias : token.text;
  word = text::replaceAll(text::replaceAll(word, "\u2018", "'"), "\u2019", "'");
  word = text::nfkc(word);
  if (std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    std::string normalised;
    normalised.reserve(word.size());
    for (auto ch : text::characters(word)) normalised += numericIfNeeded(ch);
    word = std::move(normalised);
  }
  std::optional<double> stress;
  if (word != text::lower(word)) stress = word == text::upper(word) ? capStresses().second : capStresses().first;

  const std::optional<std::string> tag = token.tag;
  auto found = getWord(word, tag, stress, ctx);
  const std::optional<double> tokenStress = record ? record->stress : std::nullopt;
  if (found.phonemes) {
    std::string withUnit = appendCurrency(*found.phonemes, record ? record->currency : std::nullopt);
    return {applyStress(withUnit, tokenStress), found.rating};
  }
  const bool isHead = record ? record->isHead : true;
  if (isNumber(word, isHead)) {
    auto number = getNumber(word, record ? record->currency : std::nullopt, isHead,
                            record ? std::string_view(record->numFlags) : std::string_view());
    return {applyStress(number.phonemes, tokenStress), number.rating};
  }
  return {};
}

}  // namespace tolvane::voxmere::lexora
