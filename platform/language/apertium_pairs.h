// The Apertium translation pairs installed on this machine: the stand-in for
// the system's installed translation language packs. Debian's pair packages
// install one mode file per direction under the modes folder (for example
// "eng-spa.mode"); a direction is installed exactly when its mode file is a
// regular file there. Language tags are matched on their primary language
// subtag, with ISO 639-1 and ISO 639-3 codes of one language taken as equal
// ("en" and "eng"); regional variant modes ("spa-eng_US") are not offered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::language {

// Where Debian's Apertium pairs install their mode files.
std::filesystem::path apertiumModesDirectory();

struct ApertiumPair {
  std::string source;  // the two-letter code where the language has one ("en"), else the mode's code
  std::string target;
  std::string mode;  // the mode's name ("eng-spa"); its file is <modes>/<mode>.mode

  friend bool operator==(const ApertiumPair&, const ApertiumPair&) = default;
};

// The installed directions, sorted by mode name. A missing or unreadable
// folder gives none.
std::vector<ApertiumPair> installedApertiumPairs(const std::filesystem::path& modes = apertiumModesDirectory());

// The primary language of a BCP 47 tag as the pairs name it: lower case, and
// the two-letter code for a three-letter one that has one ("eng" -> "en",
// "en-US" -> "en", "zh_Hant" -> "zh"). Empty for a tag without letters first.
std::string primaryLanguage(std::string_view tag);

// The installed direction from `sourceTag` to `targetTag`, if any.
std::optional<ApertiumPair> findApertiumPair(const std::vector<ApertiumPair>& pairs, std::string_view sourceTag,
                                             std::string_view targetTag);

}  // namespace tolvane::language
