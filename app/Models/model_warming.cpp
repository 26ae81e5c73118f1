#include "app/Models/model_warming.h"

#include "platform/unicode/unicode.h"

namespace tolvane {

bool ModelWarming::isWarming(std::string_view text) {
  // Unicode white space, as progress texts may start with any kind.
  const std::string trimmed = unicode::trimWhitespace(text);
  return std::string_view(trimmed).substr(0, kMarker.size()) == kMarker;
}

}  // namespace tolvane
