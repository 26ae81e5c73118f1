#include "app/decimal.h"

#include <charconv>
#include <cstdlib>

namespace tolvane {

namespace {

constexpr int kMaxExponent = 10000;

int digitCount(unsigned __int128 v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

std::string digitsOf(unsigned __int128 v) {
  std::string out;
  // Zero still has to give one digit, so the loop body runs before the test.
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return std::string(out.rbegin(), out.rend());
}

}  // namespace

Decimal::Decimal(std::int64_t value) : mantissa_(value) { normalize(); }

Decimal::Decimal(__int128 mantissa, int exponent) : mantissa_(mantissa), exponent_(exponent) { normalize(); }

void Decimal::normalize() noexcept {
  // Zero leaves early because 0 % 10 is 0 and the loop below would never end. 2.50 arrives as 250
  // with exponent -2 and becomes 25 with -1.
  if (mantissa_ == 0) {
    exponent_ = 0;
    return;
  }
  while (mantissa_ % 10 == 0) {
    mantissa_ /= 10;
    ++exponent_;
  }
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  unsigned __int128 mantissa = 0;
  int digits = 0;       // significant digits kept
  int scale = 0;        // digits after the point
  bool sawDigit = false;
  auto takeDigit = [&](char c, bool afterPoint) {
    sawDigit = true;
    // Leading zeros use up none of the 38 digits, but after the point they still count in the
    // scale: 0.001 gives mantissa 1 and scale 3.
    if (mantissa == 0 && c == '0') {
      if (afterPoint) ++scale;
      return true;
    }
    // Checked before the multiplication: 38 nines stay below 2^127, so neither this step nor the
    // later cast to signed __int128 overflows.
    if (++digits > kMaxDigits) return false;
    mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    if (afterPoint) ++scale;
    return true;
  };
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (!takeDigit(text[i], false)) return std::nullopt;
  if (!sawDigit) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    bool fraction = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, fraction = true)
      if (!takeDigit(text[i], true)) return std::nullopt;
    if (!fraction) return std::nullopt;
  }
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    // from_chars accepts a minus but no plus, while to_chars writes forms such as 1e+20, which
    // fromDouble() passes in here.
    if (i < text.size() && text[i] == '+') ++i;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), exponent);
    if (ec != std::errc() || end == text.data() + i) return std::nullopt;
    i = static_cast<std::size_t>(end - text.data());
    // Keeps a short text such as 1e99999 from making toString() append that many zeros.
    if (exponent > kMaxExponent || exponent < -kMaxExponent) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  auto signedMantissa = static_cast<__int128>(mantissa);
  // 12.345E-2 has mantissa 12345, scale 3 and exponent -2, so it is stored as 12345 with exponent
  // -5.
  return Decimal(negative ? -signedMantissa : signedMantissa, exponent - scale);
}

std::optional<Decimal> Decimal::fromDouble(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return std::nullopt;
  return parse(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));  // "nan"/"inf" fail here
}

std::string Decimal::toString() const {
  if (mantissa_ == 0) return "0";
  unsigned __int128 magnitude = mantissa_ < 0 ? static_cast<unsigned __int128>(-mantissa_)
                                              : static_cast<unsigned __int128>(mantissa_);
  std::string digits = digitsOf(magnitude);
  std::string out = mantissa_ < 0 ? "-" : "";
  if (exponent_ >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent_), '0');
  } else {
    auto fraction = static_cast<std::size_t>(-exponent_);
    if (digits.size() > fraction) {
      out += digits.substr(0, digits.size() - fraction);
      out += '.';
      out += digits.substr(digits.size() - fraction);
    } else {
      out += "0.";
      // -0.01 is held as -1 with exponent -2: one digit for two places, so one zero fills the gap.
      out.append(fraction - digits.size(), '0');
      out += digits;
    }
  }
  return out;
}

double Decimal::toDouble() const {
  std::string text = digitsOf(mantissa_ < 0 ? static_cast<unsigned __int128>(-mantissa_)
                                            : static_cast<unsigned __int128>(mantissa_));
  text += 'e';
  text += std::to_string(exponent_);
  double value = 0;
  // Reading the exact digits rounds only once; scaling by a power of ten in floating point could
  // round again.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return mantissa_ < 0 ? -value : value;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
  if (a == b) return std::strong_ordering::equal;
  bool aNeg = a.mantissa_ < 0, bNeg = b.mantissa_ < 0;
  if (a.mantissa_ == 0 || b.mantissa_ == 0 || aNeg != bNeg) {
    int sa = a.mantissa_ == 0 ? 0 : (aNeg ? -1 : 1);
    int sb = b.mantissa_ == 0 ? 0 : (bNeg ? -1 : 1);
    return sa <=> sb;
  }
  // Same sign: compare magnitudes by their position of the leading digit, then digit by digit.
  auto magA = aNeg ? static_cast<unsigned __int128>(-a.mantissa_) : static_cast<unsigned __int128>(a.mantissa_);
  auto magB = bNeg ? static_cast<unsigned __int128>(-b.mantissa_) : static_cast<unsigned __int128>(b.mantissa_);
  // Digit count plus exponent places the leading digit: 9.99 gives 3 - 2 = 1 and 10 gives 1 + 1 =
  // 2, so 10 is larger.
  int leadA = digitCount(magA) + a.exponent_, leadB = digitCount(magB) + b.exponent_;
  std::strong_ordering byMagnitude = std::strong_ordering::equal;
  if (leadA != leadB) {
    byMagnitude = leadA <=> leadB;
  } else {
    std::string da = digitsOf(magA), db = digitsOf(magB);
    // 2.5 and 2.51 compare as "25" and "251"; the shorter prefix is less, which is right because
    // the longer one ends in a nonzero digit.
    byMagnitude = da.compare(db) <=> 0;  // same leading position: lexicographic order of digits
  }
  return aNeg ? 0 <=> byMagnitude : byMagnitude;
}

}  // namespace tolvane
