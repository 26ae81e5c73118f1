// Constant tables of the G2P module: phoneme classes, punctuation, tags,
// currencies and symbol words. Built once on first use (static locals are
// initialised thread-safely) and never changed.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::voxmere::lexora {

// A set of single-code-point characters. `contains` takes a whole character
// (grapheme cluster); a cluster of more than one code point is never a member.
class CharSet {
 public:
  CharSet(std::u32string_view members);
  bool contains(char32_t c) const { return members_.count(c) != 0; }
  bool contains(std::string_view character) const;
  std::size_t size() const { return members_.size(); }

 private:
  std::set<char32_t> members_;
};

struct CurrencyUnits {
  std::string unit;
  std::string subunit;
};

const CharSet& diphthongs();
const CharSet& subtokenJunks();
const CharSet& puncts();
const CharSet& nonQuotePuncts();
const CharSet& consonants();
const CharSet& usTaus();
const CharSet& vowels();
const CharSet& stresses();
const CharSet& usVocab();
const CharSet& gbVocab();

const std::set<std::string, std::less<>>& punctTags();
const std::map<std::string, std::string, std::less<>>& punctTagPhonemes();
const std::map<std::string, CurrencyUnits, std::less<>>& currencies();
const std::set<std::string, std::less<>>& ordinals();
const std::map<std::string, std::string, std::less<>>& symbols();
const std::map<std::string, std::string, std::less<>>& addSymbols();

// The two stress marks.
inline constexpr std::string_view kPrimaryStress = "\u02C8";
inline constexpr std::string_view kSecondaryStress = "\u02CC";

}  // namespace tolvane::voxmere::lexora
