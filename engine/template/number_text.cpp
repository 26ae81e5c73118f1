/*
 * Reads a double with a "C" locale object that is created once, on the first call.
 */
#include "engine/template/number_text.h"

#include <locale.h>

#include <cstdlib>

namespace nerrin {

double c_locale_strtod(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace nerrin
