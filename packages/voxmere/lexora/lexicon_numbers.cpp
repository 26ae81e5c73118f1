// Reading numbers: ordinals, years, digit strings, digit groups, currency
// amounts, decimals and plain numbers, spelled with the number words and
// looked up word by word.
#include "packages/voxmere/lexora/lexicon.h"

#include "packages/voxmere/lexora/number_words.h"
#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

#include <unicode/uchar.h>

#include <array>
#include <cmath>

namespace tolvane::voxmere::lexora {
namespace {

// The first match wins, so 's must stand before s: 1990's loses both characters, where a bare s
// would leave an apostrophe that isNumber rejects.
constexpr std::array<std::string_view, 9> kNumberSuffixes = {"ing", "'d", "ed", "'s", "st", "nd", "rd", "th", "s"};

bool allNumeric(std::string_view word) {
  if (word.empty()) return false;
  for (auto ch : text::characters(word)) {
    if (!text::isNumeric(ch)) return false;
  }
  return true;
}

std::size_t countOf(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

// The trailing run of ASCII letters and apostrophes.
std::size_t trailingSuffixLength(std::string_view word) {
  std::size_t n = 0;
  while (n < word.size()) {
    char c = word[word.size() - 1 - n];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'')) break;
    ++n;
  }
  return n;
}

// Each character spelled as its cardinal (or kept), joined by spaces.
std::string spellCharacters(std::string_view digits) {
  std::string out;
  for (auto ch : text::characters(digits)) {
    if (!out.empty()) out += ' ';
    auto words = number_words::cardinal(ch);
    out += words ? *words : std::string(ch);
  }
  return out;
}

// A currency part's amount. A digit string too long for 64 bits keeps its
// digits so it can still be read digit by digit (never as zero).
struct Amount {
  // Unset, with digits filled, for an overlong amount. isZero is then false, so getNumber does not
  // drop the part.
  std::optional<std::int64_t> value;
  std::string digits;
  bool isZero() const { return value && *value == 0; }
  bool isOne() const { return value && (*value == 1 || *value == -1); }
};

Amount amountOf(std::string_view part) {
  if (auto v = number_words::parseInteger(part)) return {v, {}};
  std::string_view digits = part;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool allDigits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (allDigits) return {std::nullopt, std::string(digits)};
  // An empty part, such as the cents of a plain 5, counts as zero and can then be dropped.
  return {0, {}};
}

}  // namespace

bool isDigitString(std::string_view text) { return allNumeric(text); }

// Letters form words and everything else separates them, so a hyphen splits a word in two. Case is
// kept as it comes. A string of digits gives no words, which is why a number that could not be
// spelled adds nothing to a reading.
std::vector<std::string> splitLowercaseWords(std::string_view input) {
  std::vector<std::string> words;
  std::string current;
  for (auto ch : text::characters(input)) {
    if (text::isLetter(ch)) {
      current += ch;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // The moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Needs at least one numeric character, removes at most one ending, and accepts only numerals,
// commas and points in the rest, apart from a leading minus with isHead: 1990s passes, 5x5 does
// not.
bool Lexicon::isNumber(std::string_view word, bool isHead) {
  bool anyNumeric = false;
  for (auto ch : text::characters(word)) anyNumeric = anyNumeric || text::isNumeric(ch);
  if (!anyNumeric) return false;
  const std::string lowered = text::lower(word);
  std::string_view rest = word;
  for (auto suffix : kNumberSuffixes) {
    if (lowered.ends_with(suffix)) {
      rest = text::dropLast(word, suffix.size());
      break;
    }
  }
  auto chars = text::characters(rest);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (text::isNumeric(chars[i]) || chars[i] == "," || chars[i] == ".") continue;
    if (i == 0 && chars[i] == "-" && isHead) continue;
    return false;
  }
  return true;
}

// Looks only at the decimal point: an amount may have up to two decimals, or more if all are
// zeros. 5.50 and 5.000 pass; 5.001 fails, and getNumber then reads it as a plain decimal.
bool Lexicon::isCurrency(std::string_view word) {
  const std::size_t points = countOf(word, '.');
  if (points == 0) return true;
  if (points >= 2) return false;
  auto parts = text::split(word, '.');
  const std::string_view after = parts[1];
  return text::characterCount(after) <= 2 ||
         std::all_of(after.begin(), after.end(), [](char c) { return c == '0'; });
}

std::string Lexicon::numericIfNeeded(std::string_view character) {
  if (!text::isNumeric(character) || !text::isSingleScalar(character)) return std::string(character);
  const double value = u_getNumericValue(static_cast<UChar32>(text::firstScalar(character)));
  // Fractions such as ½ stay as they are. The bound keeps the double in the range where whole
  // numbers are exact and the cast below fits 64 bits.
  if (value == U_NO_NUMERIC_VALUE || value != std::floor(value) || std::fabs(value) > 9.0e15) {
    return std::string(character);
  }
  return std::to_string(static_cast<std::int64_t>(value));
}

std::string Lexicon::appendCurrency(const std::string& phonemes, const std::optional<std::string>& currency) const {
  if (!currency) return phonemes;
  auto it = currencies().find(*currency);
  if (it == currencies().end()) return phonemes;
  // The unit goes in as a plural, so cat with $ reads as cat dollars. Without a known currency or
  // plural the phonemes come back unchanged.
  auto unit = stemS(it->second.unit + "s", std::nullopt, std::nullopt, std::nullopt);
  if (!unit.phonemes) return phonemes;
  return phonemes + " " + *unit.phonemes;
}

// Strips the ending and the minus sign, picks one way of reading from what remains, collects
// phonemes and ratings word by word in entries, and at last joins them and adds the ending. The
// branches are tried in order, so each relies on the earlier ones having failed.
Pronunciation Lexicon::getNumber(std::string_view input, const std::optional<std::string>& currency, bool isHead,
                                 std::string_view numFlags) const {
  std::vector<std::pair<std::string, std::int64_t>> entries;
  const auto append = [&](const Pronunciation& p) {
    // A word without phonemes or rating is left out; the rest of the reading goes on.
    if (p.phonemes && p.rating) entries.emplace_back(*p.phonemes, *p.rating);
  };
  // escape means the text is already in words and must not be turned into a cardinal. first allows
  // the a flag to replace a leading one, but only with more words behind it: 100 gives ə hundred,
  // 1 stays one.
  const auto appendWord = [&](std::string_view words, bool first, bool escape) {
    std::string spoken(words);
    if (!escape) {
      if (auto cardinal = number_words::cardinal(spoken)) spoken = *cardinal;
    }
    auto list = splitLowercaseWords(spoken);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& w = list[i];
      if (i == 0 && first && list.size() >= 2 && w == "one" && numFlags.find('a') != std::string_view::npos) {
        entries.emplace_back("\u0259", 4);
        continue;
      }
      append(lookup(w, std::nullopt, w == "point" ? std::optional<double>(-2.0) : std::nullopt, std::nullopt));
    }
  };
  const auto appendEachCharacter = [&](std::string_view digits) {
    for (auto ch : text::characters(digits)) appendWord(ch, false, false);
  };

  std::string word(input);
  std::optional<std::string> suffix;
  if (std::size_t n = trailingSuffixLength(word)) {
    suffix = text::lower(std::string_view(word).substr(word.size() - n));
    word.resize(word.size() - n);
  }
  if (word.starts_with("-")) {
    // This entry also closes the year reading below, which needs entries to be empty: -1990 reads
    // as minus one thousand nine hundred ninety.
    append(lookup("minus", std::nullopt, std::nullopt, std::nullopt));
    word = std::string(text::dropFirst(word, 1));
  }
  const bool ordinalSuffix = suffix && ordinals().count(*suffix);
  const std::size_t points = countOf(word, '.');
  const CurrencyUnits* units = nullptr;
  if (currency) {
    auto it = currencies().find(*currency);
    if (it != currencies().end()) units = &it->second;
  }

  // Any ordinal ending will do, so 21th reads like 21st. A comma fails allNumeric, so 1,000th with
  // isHead goes to the last branch.
  if (!word.empty() && allNumeric(word) && ordinalSuffix) {
    auto spoken = number_words::ordinal(word);
    appendWord(spoken ? *spoken : word, true, true);
  } else if (entries.empty() && text::characterCount(word) == 4 && !currency && isDigitString(word)) {
    // Taken even without isHead, so 1234 is twelve thirty four, while 1,234 has five characters
    // and is then read digit by digit below.
    auto spoken = number_words::year(word);
    appendWord(spoken ? *spoken : word, true, true);
  } else if (!isHead && points == 0) {
    const std::string num = text::removeAll(word, ",");
    const std::size_t length = text::characterCount(num);
    // 007 and longer strings are read digit by digit; 305 gives three O five, 345 three forty
    // five, and 300 a plain cardinal.
    if (num.starts_with("0") || length >= 4) {
      appendEachCharacter(num);
    } else if (length == 3 && !num.ends_with("00")) {
      auto chars = text::characters(num);
      appendWord(chars[0], true, false);
      std::string_view rest = text::dropFirst(num, 1);
      if (rest.starts_with("0")) {
        append(lookup("O", std::nullopt, -2.0, std::nullopt));
        appendWord(chars[2], false, false);
      } else {
        appendWord(rest, false, false);
      }
    } else {
      appendWord(num, true, false);
    }
  } else if (points >= 2 || !isHead) {
    const std::string num = text::removeAll(word, ",");
    bool first = true;
    for (auto part : text::split(num, '.')) {
      if (part.empty()) continue;
      const std::string_view afterFirst = text::dropFirst(part, 1);
      const bool otherThanZero =
          std::any_of(afterFirst.begin(), afterFirst.end(), [](char c) { return c != '0'; });
      // In 1.234.56 the 1 and the two-digit 56 are read as cardinals and 234 digit by digit; 100
      // stays whole because only zeros follow, and 05 is spelled for its leading zero.
      if (part.starts_with("0") || (text::characterCount(part) != 2 && otherThanZero)) {
        appendEachCharacter(part);
      } else {
        appendWord(part, first, false);
      }
      first = false;
    }
  } else if (isHead && points <= 1 && units && isCurrency(word)) {
    const std::string num = text::removeAll(word, ",");
    auto parts = text::split(num, '.');
    while (parts.size() < 2) parts.emplace_back();
    std::vector<std::pair<Amount, std::string>> pairs{{amountOf(parts[0]), units->unit},
                                                      {amountOf(parts[1]), units->subunit}};
    // The subunit is tested first, so 0 keeps its zero dollars, while 0.50 loses them and reads
    // fifty cents.
    if (pairs[1].first.isZero()) {
      pairs.resize(1);
    } else if (pairs[0].first.isZero()) {
      pairs.erase(pairs.begin());
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& [amount, unit] = pairs[i];
      if (i >= 1) append(lookup("and", std::nullopt, std::nullopt, std::nullopt));
      if (amount.value) {
        appendWord(std::to_string(*amount.value), i == 0, false);
      } else {
        appendEachCharacter(amount.digits);
      }
      // pence is already plural, so it gets no s at any amount.
      if (amount.isOne() || unit == "pence") {
        append(lookup(unit, std::nullopt, std::nullopt, std::nullopt));
      } else {
        append(stemS(unit + "s", std::nullopt, std::nullopt, std::nullopt));
      }
    }
  } else {
    // Here isHead holds and there is at most one point. Decimals are read one by one, so 3.14
    // gives three point one four, and 3. gives just three.
    std::string spoken;
    if (isDigitString(word)) {
      auto cardinal = number_words::cardinal(word);
      spoken = cardinal ? *cardinal : word;
    } else {
      const std::string num = text::removeAll(word, ",");
      if (points > 0) {
        if (num.starts_with(".")) {
          spoken = "point " + spellCharacters(std::string_view(num).substr(1));
        } else {
          auto parts = text::split(num, '.');
          auto whole = number_words::cardinal(parts[0]);
          spoken = whole ? *whole : std::string(parts[0]);
          if (parts.size() > 1 && !parts[1].empty()) spoken += " point " + spellCharacters(parts[1]);
        }
      } else {
        auto read = ordinalSuffix ? number_words::ordinal(num) : number_words::cardinal(num);
        if (!read) read = number_words::cardinal(num);
        spoken = read ? *read : num;
      }
    }
    appendWord(spoken, true, true);
  }

  if (entries.empty()) return {};
  std::string joined;
  std::int64_t rating = entries.front().second;
  for (const auto& [phonemes, r] : entries) {
    if (!joined.empty()) joined += ' ';
    joined += phonemes;
    // The lowest rating counts, so one silver word makes the whole reading 3.
    rating = std::min(rating, r);
  }
  Phonemes result = joined;
  // Ordinal endings add nothing here; they were used above to choose the words.
  if (suffix == "s" || suffix == "'s") {
    result = pluralSuffix(result);
  } else if (suffix == "ed" || suffix == "'d") {
    result = edSuffix(result);
  } else if (suffix == "ing") {
    result = ingSuffix(result);
  }
  return {result, rating};
}

}  // namespace tolvane::voxmere::lexora
