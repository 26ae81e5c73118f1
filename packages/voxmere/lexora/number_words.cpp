/*
 * Spells integers as English words in three readings: cardinal, ordinal and year. Text input goes
 * through parseInteger and then the integer overloads; these split off the sign and pass the
 * unsigned magnitude to the function for the reading. The magnitude functions break a number into
 * a leading part and a remainder and call themselves or each other on the smaller pieces.
 */
#include "packages/voxmere/lexora/number_words.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace tolvane::voxmere::lexora::number_words {
namespace {

// The index is the value itself, 0 to 19, so the order is fixed.
constexpr std::array<std::string_view, 20> kUnits = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two slots stay blank because values below 20 are read from
// the units table.
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::string_view, 20> kOrdinalUnits = {
    "zeroth",     "first",      "second",    "third",       "fourth",     "fifth",     "sixth",
    "seventh",    "eighth",     "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth",  "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
constexpr std::array<std::string_view, 10> kOrdinalTens = {"",          "",          "twentieth", "thirtieth",
                                                           "fortieth",  "fiftieth",  "sixtieth",  "seventieth",
                                                           "eightieth", "ninetieth"};
// Must run from largest to smallest, since scaleFor takes the first scale that fits. Quintillion
// is enough for 64 bits, where the count in front of it reaches at most 18.
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 6> kScales = {{
    {1'000'000'000'000'000'000ULL, "quintillion"},
    {1'000'000'000'000'000ULL, "quadrillion"},
    {1'000'000'000'000ULL, "trillion"},
    {1'000'000'000ULL, "billion"},
    {1'000'000ULL, "million"},
    {1'000ULL, "thousand"},
}};

const std::pair<std::uint64_t, std::string_view>& scaleFor(std::uint64_t n) {
  for (const auto& scale : kScales) {
    if (scale.first <= n) return scale;
  }
  return kScales.back();
}

// Each call works on a smaller number, so the recursion ends. 4021 splits by the thousand scale
// into 4 and 21 and gives "four thousand twenty-one".
std::string cardinalMagnitude(std::uint64_t n) {
  if (n <= 19) return std::string(kUnits[n]);
  if (n <= 99) {
    std::string out(kTens[n / 10]);
    if (n % 10) out += "-" + std::string(kUnits[n % 10]);
    return out;
  }
  if (n <= 999) {
    std::string out = std::string(kUnits[n / 100]) + " hundred";
    if (n % 100) out += " " + cardinalMagnitude(n % 100);
    return out;
  }
  const auto& [value, word] = scaleFor(n);
  std::string out = cardinalMagnitude(n / value) + " " + std::string(word);
  if (n % value) out += " " + cardinalMagnitude(n % value);
  return out;
}

// Only the last part takes the ordinal form; what precedes it stays cardinal. 121 becomes "one
// hundred" plus the ordinal of 21, "one hundred twenty-first".
std::string ordinalMagnitude(std::uint64_t n) {
  if (n <= 19) return std::string(kOrdinalUnits[n]);
  if (n <= 99) {
    if (n % 10) return std::string(kTens[n / 10]) + "-" + std::string(kOrdinalUnits[n % 10]);
    return std::string(kOrdinalTens[n / 10]);
  }
  std::string head;
  std::uint64_t rest;
  if (n <= 999) {
    head = std::string(kUnits[n / 100]) + " hundred";
    rest = n % 100;
  } else {
    const auto& [value, word] = scaleFor(n);
    head = cardinalMagnitude(n / value) + " " + std::string(word);
    rest = n % value;
  }
  if (rest) return head + " " + ordinalMagnitude(rest);
  // With no remainder the scale word itself takes the ending: 3000 gives "three thousandth".
  return head + "th";
}

// Four-digit years are read as two pairs: 1984 is "nineteen eighty-four", 1905 "nineteen oh-five",
// 1900 "nineteen hundred" and 2010 "twenty ten". The years 2000 to 2009 are read as "two thousand"
// and a unit, and numbers outside 1000 to 9999 as plain cardinals.
std::string yearMagnitude(std::uint64_t n) {
  if (n < 1000 || n > 9999) return cardinalMagnitude(n);
  if (n >= 2000 && n <= 2009) {
    if (n == 2000) return "two thousand";
    return "two thousand " + cardinalMagnitude(n - 2000);
  }
  const std::uint64_t hi = n / 100;
  const std::uint64_t lo = n % 100;
  if (lo == 0) return cardinalMagnitude(hi) + " hundred";
  if (lo <= 9) return cardinalMagnitude(hi) + " oh-" + cardinalMagnitude(lo);
  return cardinalMagnitude(hi) + " " + cardinalMagnitude(lo);
}

// The magnitude of the most negative value does not fit int64 but does fit uint64.
std::uint64_t magnitude(std::int64_t n) {
  // Negating the lowest value directly would overflow. Adding 1 first makes it
  // -9223372036854775807, which can be negated, and the 1 is put back after the cast to unsigned.
  return n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
}

template <class Reading>
std::string signedReading(std::int64_t n, Reading reading) {
  if (n < 0) return "minus " + reading(magnitude(n));
  return reading(magnitude(n));
}

}  // namespace

// Accepts one optional sign followed by ASCII digits only, and returns empty for anything else,
// such as "", "-", "--7" or "1,000". "+7" gives 7 and "007" also gives 7.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The characters are known to be digits here, so this catches numbers too large even for 64
  // unsigned bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  if (!negative) {
    if (value > kMax) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (value > kMax + 1) return std::nullopt;
  // 9223372036854775808 has no positive int64 form, so it cannot be cast and then negated like the
  // other values.
  if (value == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(value);
}

std::string cardinal(std::int64_t n) { return signedReading(n, cardinalMagnitude); }
std::string ordinal(std::int64_t n) { return signedReading(n, ordinalMagnitude); }
std::string year(std::int64_t n) { return signedReading(n, yearMagnitude); }

// The text overloads return empty exactly when parseInteger does, which includes numbers outside
// the int64 range.
std::optional<std::string> cardinal(std::string_view text) {
  auto n = parseInteger(text);
  if (!n) return std::nullopt;
  return cardinal(*n);
}

std::optional<std::string> ordinal(std::string_view text) {
  auto n = parseInteger(text);
  if (!n) return std::nullopt;
  return ordinal(*n);
}

std::optional<std::string> year(std::string_view text) {
  auto n = parseInteger(text);
  if (!n) return std::nullopt;
  return year(*n);
}

}  // namespace tolvane::voxmere::lexora::number_words
