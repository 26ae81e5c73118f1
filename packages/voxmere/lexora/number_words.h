// English words for integers: cardinal ("twenty-one"), ordinal
// ("twenty-first") and year ("nineteen oh-five") readings. Lower-case ASCII
// words joined by spaces, with hyphens after tens and after "oh"; never "and".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::voxmere::lexora::number_words {

// The text must be a whole signed decimal integer in the signed 64-bit range
// (at most one leading sign, then ASCII digits only); otherwise absent.
std::optional<std::string> cardinal(std::string_view text);
std::optional<std::string> ordinal(std::string_view text);
std::optional<std::string> year(std::string_view text);

// Negative values read as "minus " and the reading of the magnitude.
std::string cardinal(std::int64_t n);
std::string ordinal(std::int64_t n);
std::string year(std::int64_t n);

// Parses the whole-integer form above.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace tolvane::voxmere::lexora::number_words
