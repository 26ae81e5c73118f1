// The G2P takes arbitrary bytes and never fails on them: where a text is not
// valid UTF-8 its pattern simply finds nothing, as before the regular
// expressions refused such text outright.
#pragma once

#include <string_view>
#include <vector>

#include "platform/regex/regex.h"

namespace tolvane {

inline std::vector<Regex::Match> lexoraMatches(const Regex& pattern, std::string_view text) {
  try {
    return pattern.findAll(text);
  } catch (const InvalidUtf8Error&) {
    return {};
  }
}

}  // namespace tolvane
