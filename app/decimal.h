// Exact base-10 number for money: a mantissa of up to 38 digits and a base-10
// exponent, compared by value ("2.5" equals "2.50").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

class Decimal {
 public:
  static constexpr int kMaxDigits = 38;

  Decimal() = default;
  Decimal(std::int64_t value);  // NOLINT: whole amounts convert implicitly

  // Plain or exponent notation: [-]digits[.digits][(e|E)[+|-]digits].
  // Fails on anything else, on more than 38 significant digits or an extreme exponent.
  static std::optional<Decimal> parse(std::string_view text);
  // The shortest decimal that reads back as `value`; none for NaN and infinities.
  static std::optional<Decimal> fromDouble(double value);

  // Plain notation without exponent ("2.5", "-0.01", "1200").
  std::string toString() const;
  double toDouble() const;

  bool isZero() const noexcept { return mantissa_ == 0; }
  bool isNegative() const noexcept { return mantissa_ < 0; }

  friend bool operator==(const Decimal& a, const Decimal& b) noexcept {
    return a.mantissa_ == b.mantissa_ && a.exponent_ == b.exponent_;
  }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;

 private:
  Decimal(__int128 mantissa, int exponent);
  void normalize() noexcept;

  // Kept normalised: no trailing zero digits in the mantissa, zero has exponent 0,
  // so equal values have equal representations.
  __int128 mantissa_ = 0;
  int exponent_ = 0;
};

}  // namespace tolvane
