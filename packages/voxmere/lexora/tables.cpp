/*
 * Supplies the fixed character sets and word maps that the rest of the module looks things up in.
 * Each accessor hands out a const reference to its own function-local static, so callers may keep
 * the reference and views into its strings. CharSet tests code points directly, or takes a UTF-8
 * character and decodes it through the text helpers first.
 */
#include "packages/voxmere/lexora/tables.h"

#include "packages/voxmere/lexora/text.h"

namespace tolvane::voxmere::lexora {

CharSet::CharSet(std::u32string_view members) : members_(members.begin(), members.end()) {}

// The size test has to come before the lookup: firstScalar alone would accept "A" followed by a
// combining accent as a plain "A". Empty input is no member either.
bool CharSet::contains(std::string_view character) const {
  if (!text::isSingleScalar(character)) return false;
  return contains(text::firstScalar(character));
}

const CharSet& diphthongs() {
  static const CharSet set(U"AIOQWY\u02A4\u02A7");
  return set;
}

const CharSet& subtokenJunks() {
  static const CharSet set(U"',-._\u2018\u2019/");
  return set;
}

const CharSet& puncts() {
  static const CharSet set(U";:,.!?\u2014\u2026\"\u201C\u201D");
  return set;
}

// Equals puncts() without the straight and the two curly double quotes; a mark added to one
// usually belongs in the other.
const CharSet& nonQuotePuncts() {
  static const CharSet set(U";:,.!?\u2014\u2026");
  return set;
}

const CharSet& consonants() {
  static const CharSet set(U"bdfhjklmnpstvwz\u00F0\u014B\u0261\u0279\u027E\u0283\u0292\u02A4\u02A7\u03B8");
  return set;
}

const CharSet& usTaus() {
  static const CharSet set(U"AIOWYiu\u00E6\u0251\u0259\u025B\u026A\u0279\u028A\u028C");
  return set;
}

const CharSet& vowels() {
  static const CharSet set(U"AIOQWYaiu\u00E6\u0251\u0252\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u1D7B");
  return set;
}

const CharSet& stresses() {
  static const CharSet set(U"\u02CC\u02C8");
  return set;
}

const CharSet& usVocab() {
  static const CharSet set(
      U"AIOWYbdfhijklmnpstuvwz\u00E6\u00F0\u014B\u0251\u0254\u0259\u025B\u025C\u0261\u026A\u0279\u027E\u0283"
      U"\u028A\u028C\u0292\u02A4\u02A7\u02C8\u02CC\u03B8\u1D4A\u1D7B\u0294");
  return set;
}

const CharSet& gbVocab() {
  static const CharSet set(
      U"AIQWYabdfhijklmnpstuvwz\u00F0\u014B\u0251\u0252\u0254\u0259\u025B\u025C\u0261\u026A\u0279\u0283"
      U"\u028A\u028C\u0292\u02A4\u02A7\u02C8\u02CC\u02D0\u03B8\u1D4A");
  return set;
}

const std::set<std::string, std::less<>>& punctTags() {
  static const std::set<std::string, std::less<>> set{".", ",", "-LRB-", "-RRB-", "``", "\"\"", "''", ":", "$", "#", "NFP"};
  return set;
}

// The keys are the bracket and quote tags of punctTags(); its other tags, such as "." or "NFP",
// have no entry, so a lookup must allow for a miss.
const std::map<std::string, std::string, std::less<>>& punctTagPhonemes() {
  static const std::map<std::string, std::string, std::less<>> map{
      {"-LRB-", "("}, {"-RRB-", ")"}, {"``", "\u201C"}, {"\"\"", "\u201D"}, {"''", "\u201D"}};
  return map;
}

const std::map<std::string, CurrencyUnits, std::less<>>& currencies() {
  static const std::map<std::string, CurrencyUnits, std::less<>> map{
      {"$", {"dollar", "cent"}}, {"\u00A3", {"pound", "pence"}}, {"\u20AC", {"euro", "cent"}}};
  return map;
}

const std::set<std::string, std::less<>>& ordinals() {
  static const std::set<std::string, std::less<>> set{"st", "nd", "rd", "th"};
  return set;
}

// std::less<> permits lookup by string_view without building a std::string, which the tagger's
// symbols().count(piece) relies on.
const std::map<std::string, std::string, std::less<>>& symbols() {
  static const std::map<std::string, std::string, std::less<>> map{
      {"%", "percent"}, {"&", "and"}, {"+", "plus"}, {"@", "at"}};
  return map;
}

const std::map<std::string, std::string, std::less<>>& addSymbols() {
  static const std::map<std::string, std::string, std::less<>> map{{".", "dot"}, {"/", "slash"}};
  return map;
}

}  // namespace tolvane::voxmere::lexora
