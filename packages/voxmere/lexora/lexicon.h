// The pronunciation dictionary of the G2P module: a gold dictionary (one
// pronunciation per word, or one per part-of-speech tag key) and a silver
// dictionary (one per word), read from the module's resource bundle, widened
// with capitalisation variants and checked against the phoneme vocabulary.
// Immutable once constructed; every method may run on several threads.
#pragma once

#include "packages/voxmere/lexora/phonetics.h"
#include "packages/voxmere/lexora/resource_bundle.h"
#include "packages/voxmere/lexora/token.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tolvane::voxmere::lexora {

class LexiconError : public DomainError {
 public:
  enum class Kind { missingResource, malformedResource, invalidPhoneme };
  static constexpr const auto& kDomain = error_domain::kVoxmereLexicon;
  LexiconError(Kind kind, std::string text);
  Kind kind() const noexcept { return kind_; }
  // The resource name, "DEFAULT missing", or the offending phoneme string.
  const std::string& text() const noexcept { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The installed lexicon bundle; without one, the missingResource error naming
// the first file a reader would need ("us_gold" or "gb_gold").
const ResourceBundle& installedBundle(bool british);

// A gold entry: one phoneme string, or phoneme strings by tag key (always
// holding "DEFAULT" once loaded).
using GoldVariants = std::map<std::string, std::string, std::less<>>;
using LexiconValue = std::variant<std::string, GoldVariants>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class Value>
using WordMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// Phonemes and a rating (4 gold or fixed rule, 3 silver or spelled out).
struct Pronunciation {
  Phonemes phonemes;
  std::optional<std::int64_t> rating;
  bool operator==(const Pronunciation&) const = default;
};

class Lexicon {
 public:
  // Reads "us_gold"/"us_silver" (or "gb_gold"/"gb_silver") from the installed
  // bundle. Throws LexiconError (a missing bundle is missingResource of the
  // first file), std::system_error for read failures, nlohmann's parse errors
  // for a malformed gold file and tolvane::json::JsonError for a silver file.
  explicit Lexicon(bool british);
  Lexicon(bool british, const ResourceBundle& bundle);

  bool british() const noexcept { return british_; }
  // Stress for a word in mixed case and for one in capitals.
  std::pair<double, double> capStresses() const noexcept { return {0.5, 2.0}; }
  const WordMap<LexiconValue>& golds() const noexcept { return golds_; }
  const WordMap<std::string>& silvers() const noexcept { return silvers_; }

  // ---- Per-token entry: the one call the pipeline makes.
  Pronunciation operator()(const MToken& token, const TokenContext& ctx) const;

  // ---- Word lookup.
  Pronunciation getWord(std::string_view word, const std::optional<std::string>& tag, std::optional<double> stress,
                        const TokenContext& ctx) const;
  Pronunciation getSpecialCase(std::string_view word, const std::optional<std::string>& tag,
                               std::optional<double> stress, const TokenContext& ctx) const;
  Pronunciation lookup(std::string_view word, const std::optional<std::string>& tag, std::optional<double> stress,
                       const std::optional<TokenContext>& ctx) const;
  Pronunciation getNNP(std::string_view word) const;
  bool isKnown(std::string_view word, const std::optional<std::string>& tag = std::nullopt) const;
  Pronunciation stemS(std::string_view word, const std::optional<std::string>& tag, std::optional<double> stress,
                      const std::optional<TokenContext>& ctx) const;
  static std::optional<std::string> parentTag(const std::optional<std::string>& tag);

  // ---- Endings, with this lexicon's vowel choices.
  Phonemes pluralSuffix(const Phonemes& stem) const { return lexora::pluralSuffix(stem, british_); }
  Phonemes edSuffix(const Phonemes& stem) const { return lexora::edSuffix(stem, british_); }
  Phonemes ingSuffix(const Phonemes& stem) const { return lexora::ingSuffix(stem, british_); }

  // ---- Numbers and currency.
  static bool isNumber(std::string_view word, bool isHead);
  static bool isCurrency(std::string_view word);
  static std::string numericIfNeeded(std::string_view character);
  Pronunciation getNumber(std::string_view word, const std::optional<std::string>& currency, bool isHead,
                          std::string_view numFlags) const;
  std::string appendCurrency(const std::string& phonemes, const std::optional<std::string>& currency) const;

 private:
  std::optional<std::string> goldString(std::string_view key) const;
  const LexiconValue* gold(std::string_view key) const;
  const std::string* silver(std::string_view key) const;
  Pronunciation stemEd(std::string_view word, const std::optional<std::string>& tag, std::optional<double> stress,
                       const TokenContext& ctx) const;
  Pronunciation stemIng(std::string_view word, const std::optional<std::string>& tag, std::optional<double> stress,
                        const TokenContext& ctx) const;

  bool british_;
  WordMap<LexiconValue> golds_;
  WordMap<std::string> silvers_;
};

// Digit strings and word splitting used by the number reading.
bool isDigitString(std::string_view text);
std::vector<std::string> splitLowercaseWords(std::string_view text);

}  // namespace tolvane::voxmere::lexora
