#pragma once

#include <string>

namespace nerrin {

// Decimal text to double in the "C" locale, whatever the process locale is
// (out-of-range exponents give an infinity or a zero).
double c_locale_strtod(const std::string& text);

}  // namespace nerrin
