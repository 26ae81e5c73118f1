#include "app/Security/ecmascript_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "app/Security/envelope.h"

namespace tolvane {

namespace envelope_detail {

namespace {

constexpr double kTwoTo53 = 9007199254740992.0;

}  // namespace

bool appendEcmaScriptNumber(double value, std::string& out) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {  // +0 and -0
    out += '0';
    return true;
  }
  char buffer[40];
  // Whole values below 2^53 are exact integers with at most 16 digits, which
  // ECMAScript writes as plain digits.
  if (std::fabs(value) < kTwoTo53 && std::trunc(value) == value) {
    auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
    out.append(buffer, result.ptr);
    return true;
  }
  // Shortest round-trip digits, nearest to the value when several qualify:
  // "[-]d[.ddd]e(+|-)xx".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  const char* end = result.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int k = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  // to_chars writes "e", a sign and at least two digits.
  int exponent = 0;
  std::from_chars(p + 2, end, exponent);
  if (p[1] == '-') exponent = -exponent;
  int n = exponent + 1;             // decimal point position counted from the left of the digits

  if (n < -5 || n > 21) {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, digits + k);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    char expBuffer[8];
    auto expResult = std::to_chars(expBuffer, expBuffer + sizeof expBuffer, std::abs(n - 1));
    out.append(expBuffer, expResult.ptr);
  } else if (n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, digits + k);
  } else if (n < k) {
    out.append(digits, digits + n);
    out += '.';
    out.append(digits + n, digits + k);
  } else {
    out.append(digits, digits + k);
    out.append(static_cast<std::size_t>(n - k), '0');
  }
  return true;
}

}  // namespace envelope_detail

std::optional<std::string> Envelope::ecmaScriptNumber(double value) {
  std::string text;
  if (!envelope_detail::appendEcmaScriptNumber(value, text)) return std::nullopt;
  return text;
}

}  // namespace tolvane
