/*
 * Reads the installed translation directions from the file names in a folder and finds one by a
 * pair of language tags. Both paths pass their codes through primaryLanguage, so a file named
 * "eng-spa.mode" and a request from "en-GB" to "es-MX" meet as "en" and "es". The lookup touches
 * no disk: it sees only the list it is handed, so a new scan is needed to notice a changed folder.
 */
#include "platform/language/apertium_pairs.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace tolvane::language {
namespace {

// The ISO 639-3 codes of the languages Debian's Apertium pairs name, with
// their ISO 639-1 codes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kThreeToTwo{{
    {"afr", "af"}, {"arg", "an"}, {"bel", "be"}, {"bul", "bg"}, {"cat", "ca"}, {"ces", "cs"}, {"dan", "da"},
    {"deu", "de"}, {"ell", "el"}, {"eng", "en"}, {"epo", "eo"}, {"eus", "eu"}, {"fin", "fi"}, {"fra", "fr"},
    {"glg", "gl"}, {"hbs", "sh"}, {"hin", "hi"}, {"ind", "id"}, {"isl", "is"}, {"ita", "it"}, {"kaz", "kk"},
    {"mkd", "mk"}, {"nld", "nl"}, {"nno", "nn"}, {"nob", "nb"}, {"nor", "no"}, {"oci", "oc"}, {"pol", "pl"},
    {"por", "pt"}, {"ron", "ro"}, {"rus", "ru"}, {"slv", "sl"}, {"spa", "es"}, {"srd", "sc"}, {"swe", "sv"},
    {"tat", "tt"}, {"ukr", "uk"}, {"urd", "ur"}, {"zlm", "ms"},
}};

// ASCII letters only, whatever the locale; primaryLanguage's lower-casing relies on that.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One side of a mode name: two or three letters, nothing else.
bool isLanguageCode(std::string_view code) {
  return (code.size() == 2 || code.size() == 3) && std::all_of(code.begin(), code.end(), isLetter);
}

}  // namespace

std::filesystem::path apertiumModesDirectory() { return "/usr/share/apertium/modes"; }

std::string primaryLanguage(std::string_view tag) {
  std::string primary;
  for (char c : tag) {
    if (!isLetter(c)) break;
    // Setting bit 0x20 lowers an ASCII letter ('E' 0x45 becomes 'e' 0x65) and leaves a lower-case
    // one as it is.
    primary.push_back(static_cast<char>(c | 0x20));
  }
  // A three-letter code without a table entry, such as "ast", falls through and is returned as it
  // is.
  if (primary.size() == 3)
    for (const auto& [three, two] : kThreeToTwo)
      if (primary == three) return std::string(two);
  return primary;
}

std::vector<ApertiumPair> installedApertiumPairs(const std::filesystem::path& modes) {
  std::vector<ApertiumPair> pairs;
  std::error_code error;
  std::filesystem::directory_iterator it(modes, error);
  if (error) return pairs;
  for (const auto& entry : it) {
    const std::filesystem::path& file = entry.path();
    // With the error code passed in, an entry whose status cannot be read counts as not regular
    // and is skipped.
    if (file.extension() != ".mode" || !entry.is_regular_file(error)) continue;
    const std::string name = file.stem().string();
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    const std::string_view source = std::string_view(name).substr(0, dash);
    // Everything after the first dash: "eng-spa-extra" gives "spa-extra", which isLanguageCode
    // then refuses.
    const std::string_view target = std::string_view(name).substr(dash + 1);
    if (!isLanguageCode(source) || !isLanguageCode(target)) continue;
    pairs.push_back({primaryLanguage(source), primaryLanguage(target), name});
  }
  // Folder order is unspecified. Sorting also settles which mode findApertiumPair returns when two
  // name the same direction: "en-es" comes before "eng-spa".
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.mode < b.mode; });
  return pairs;
}

std::optional<ApertiumPair> findApertiumPair(const std::vector<ApertiumPair>& pairs, std::string_view sourceTag,
                                             std::string_view targetTag) {
  const std::string source = primaryLanguage(sourceTag);
  const std::string target = primaryLanguage(targetTag);
  if (source.empty() || target.empty()) return std::nullopt;
  for (const ApertiumPair& pair : pairs)
    if (pair.source == source && pair.target == target) return pair;
  return std::nullopt;
}

}  // namespace tolvane::language
