/*
 * Pins the phoneme rules with literal strings in tables, one row for each branch that matters.
 * Stress rows pair an input and a level with the exact output, and suffix rows name the rule, the
 * stem and the dialect. The last test fixes the sizes and a few members of the shared tables that
 * those rules read.
 */
#include "packages/voxmere/lexora/phonetics.h"

#include "packages/voxmere/lexora/tables.h"

#include <gtest/gtest.h>

namespace tolvane::voxmere::lexora {
namespace {

TEST(ApplyStressTest, LevelsTable) {
  struct Case {
    const char* in;
    std::optional<double> level;
    const char* out;
  };
  // "ʃ" has no vowel and so gains no mark at any level. "kæt" at 0.7 and at -0.5 shows levels that
  // leave an unstressed word alone, while -0.5 does demote the primary of "ˈkæt".
  const Case cases[] = {
      {"ˈɛkˌsɪt", -2, "ɛksɪt"},   {"ˈɛkˌsɪt", -1, "ˌɛksɪt"}, {"ˈkæt", 0, "ˌkæt"},     {"kæt", 0, "kˌæt"},
      {"ˌkæt", 0, "ˌkæt"},       {"ˌkæt", 1, "ˌkæt"},       {"ˌkæt", 2, "ˈkæt"},     {"kæt", 2, "kˈæt"},
      {"ˈkæt", 0.7, "ˈkæt"},     {"kæt", 0.7, "kæt"},       {"ʃ", 0, "ʃ"},           {"ʃ", 2, "ʃ"},
      {"ˌstɹIk", 0.5, "ˌstɹIk"}, {"kæt", std::nullopt, "kæt"}, {"ˈkæt", -0.5, "ˌkæt"}, {"kæt", -0.5, "kæt"},
  };
  for (const auto& c : cases) EXPECT_EQ(applyStress(std::string(c.in), c.level), c.out) << c.in;
  EXPECT_EQ(applyStress(std::nullopt, 1.0), std::nullopt);
}

TEST(ApplyStressTest, RestressMovesTheMarkBeforeTheNextVowel) {
  // A bare string gains the mark, which then moves before the diphthong I.
  EXPECT_EQ(applyStress(std::string("stɹIk"), 0.0), "stɹˌIk");
}

// "ʤʧ" is two affricates at 2 each, which makes 4; an absent string weighs 0.
TEST(StressWeightTest, DiphthongsWeighTwo) {
  EXPECT_EQ(stressWeight(std::string("ˈOk")), 4);
  EXPECT_EQ(stressWeight(std::nullopt), 0);
  EXPECT_EQ(stressWeight(std::string("ʤʧ")), 4);
}

TEST(SuffixTest, PluralPastAndIngTable) {
  struct Case {
    const char* rule;
    const char* stem;
    bool british;
    std::optional<std::string> out;
  };
  // The pairs are chosen to differ in one point: "ɹæt" flaps in American but not in British,
  // "hɔlt" does not flap after "l", and "t" alone is too short to flap.
  const Case cases[] = {
      {"s", "kæt", false, "kæts"},   {"s", "bʌs", false, "bʌsᵻz"},  {"s", "bʌs", true, "bʌsɪz"},
      {"s", "dɔɡ", false, "dɔɡz"},   {"s", "", false, std::nullopt}, {"ed", "wɔk", false, "wɔkt"},
      {"ed", "nid", false, "nidᵻd"}, {"ed", "hɔlt", false, "hɔltᵻd"}, {"ed", "ɹæt", false, "ɹæɾᵻd"},
      {"ed", "ɹæt", true, "ɹætɪd"},  {"ed", "t", false, "tɪd"},     {"ed", "ɹʌn", false, "ɹʌnd"},
      {"ing", "sɪt", false, "sɪɾɪŋ"}, {"ing", "ɹʌn", false, "ɹʌnɪŋ"}, {"ing", "kʌmə", true, std::nullopt},
      {"ing", "t", false, "tɪŋ"},    {"ing", "sɪt", true, "sɪtɪŋ"},
  };
  for (const auto& c : cases) {
    // The empty row is a present but empty stem, which must give an absent result just as a
    // missing stem would.
    Phonemes stem = std::string(c.stem);
    // A rule name other than "s" or "ed" runs the -ing function.
    Phonemes got = std::string(c.rule) == "s"    ? pluralSuffix(stem, c.british)
                   : std::string(c.rule) == "ed" ? edSuffix(stem, c.british)
                                                 : ingSuffix(stem, c.british);
    EXPECT_EQ(got, c.out) << c.rule << " " << c.stem << (c.british ? " gb" : " us");
  }
}

TEST(LexoraTablesTest, SizesAndMembers) {
  // The counts are exact, so adding or removing a table entry means changing the number here. The
  // flap belongs to the American set alone, and "O" is not a British symbol.
  EXPECT_EQ(nonQuotePuncts().size(), 8u);
  EXPECT_EQ(puncts().size(), 11u);
  EXPECT_EQ(usVocab().size(), 46u);
  EXPECT_EQ(gbVocab().size(), 45u);
  EXPECT_TRUE(usVocab().contains(U'\u027E'));
  EXPECT_FALSE(gbVocab().contains(U'\u027E'));
  EXPECT_FALSE(gbVocab().contains(U'O'));
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
