/*
 * Checks tag normalisation on its own, then scans a temporary folder of good and bad mode names
 * and looks directions up in the scanned list. The second test feeds the scan's result to the
 * lookup, so a scan failure shows up in both halves.
 */
#include "platform/language/apertium_pairs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane::language {
namespace {

TEST(ApertiumPairsTest, PrimaryLanguageOfTags) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"en", "en"},      {"EN-us", "en"}, {"eng", "en"},  {"spa", "es"}, {"es-419", "es"},
      {"zh_Hant", "zh"}, {"ast", "ast"},  {"gsw", "gsw"}, {"", ""},      {"-en", ""},
  };
  for (const auto& [tag, primary] : cases) EXPECT_EQ(primaryLanguage(tag), primary) << tag;
}

TEST(ApertiumPairsTest, InstalledDirectionsAreTheModeFilesOfTwoLanguages) {
  testing::TempDir modes;
  for (const char* name :
       {"eng-spa.mode", "spa-eng.mode", "spa-eng_US.mode", "fr-es.mode", "README", "eng.mode", "eng-spa-extra.mode"})
    std::ofstream(modes / name) << "lt-proc 'x'\n";
  // Its name would pass as a pair, so only the regular-file check keeps it out.
  std::filesystem::create_directory(modes / "cat-spa.mode");  // a folder is not a mode
  const std::vector<ApertiumPair> pairs = installedApertiumPairs(modes.path());
  // Ordered by mode name, not by normalised code, which is why source "es" comes last.
  const std::vector<ApertiumPair> expected = {{"en", "es", "eng-spa"}, {"fr", "es", "fr-es"}, {"es", "en", "spa-eng"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(installedApertiumPairs(modes / "missing").empty());

  const struct {
    const char* source;
    const char* target;
    const char* mode;  // empty: none
  } lookups[] = {
      {"en", "es", "eng-spa"},   {"en-GB", "es-MX", "eng-spa"},
      {"eng", "spa", "eng-spa"}, {"es", "en", "spa-eng"},
      {"fr", "es", "fr-es"},     {"es", "fr", ""},
      {"en", "ja", ""},          {"", "es", ""},
  };
  for (const auto& lookup : lookups) {
    const auto pair = findApertiumPair(pairs, lookup.source, lookup.target);
    // A miss becomes the empty string, so hits and misses share one comparison.
    EXPECT_EQ(pair ? pair->mode : std::string(), lookup.mode) << lookup.source << " -> " << lookup.target;
  }
}

}  // namespace
}  // namespace tolvane::language
