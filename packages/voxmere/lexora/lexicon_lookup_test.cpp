/*
 * Checks word readings of a lexicon built on a fixture dictionary, comparing exact phonemes and
 * ratings. The table cases enter through getWord, which tries special readings, then case folding,
 * known words and endings; others call getSpecialCase, lookup or isKnown directly to pin down one
 * stage. A rating of 4 marks a gold entry or a fixed special reading, 3 a silver entry or a
 * spelling by letters, so the rating shows which path was taken. Expected values depend on the
 * fixture's entries, so changing those can break rows here.
 */
#include "packages/voxmere/lexora/lexicon.h"

#include "packages/voxmere/lexora/lexicon_test_support.h"

#include <gtest/gtest.h>

namespace tolvane::voxmere::lexora {
namespace {

using testing::LexiconFixture;

class LexiconLookupTest : public ::testing::Test {
 protected:
  // Declared before lexicon_, because members are built in order and lexicon_ takes its bundle.
  LexiconFixture fixture_;
  Lexicon lexicon_{false, fixture_.bundle()};
};

// The default is a next sound that is unknown, which the lexicon can treat differently from false,
// a known consonant.
TokenContext ctx(std::optional<bool> nextVowel = std::nullopt, bool nextIsTo = false) { return {nextVowel, nextIsTo}; }

TEST_F(LexiconLookupTest, SpecialCasesTable) {
  struct Case {
    const char* word;
    std::optional<std::string> tag;
    TokenContext context;
    std::optional<std::string> phonemes;
  };
  const Case cases[] = {
      {"the", "DT", ctx(true), "ði"},
      {"the", "DT", ctx(false), "ðə"},
      {"the", "DT", ctx(), "ðə"},
      {"to", "TO", ctx(), "tu"},  // no gold entry for "to"
      {"to", "TO", ctx(true), "tʊ"},
      {"To", "NN", ctx(false), "tə"},
      {"I", "PRP", ctx(), "ˌI"},
      {"in", "IN", ctx(true), "ɪn"},
      {"in", "IN", ctx(), "ˈɪn"},
      {"a", "DT", ctx(), "ɐ"},
      {"A", "NN", ctx(), "ˈA"},
      {"an", "DT", ctx(), "ɐn"},
      {"am", "VBP", ctx(true), "ɐm"},
      {"am", "VBP", ctx(), "ˈæm"},
      {"by", "RB", ctx(), "bˈI"},
      {"used", "VBD", ctx(std::nullopt, true), "jˈust"},
      {"used", "VBD", ctx(), "jˈuzd"},
      {"vs.", "IN", ctx(), "vˈɜɹsəz"},
      {"VS", "IN", ctx(), "vˈɜɹsəz"},
      {"%", "NN", ctx(), "pəɹsˈɛnt"},
      {".", "ADD", ctx(), "dˌɑt"},
  };
  for (const auto& c : cases) {
    auto got = lexicon_.getWord(c.word, c.tag, std::nullopt, c.context);
    EXPECT_EQ(got.phonemes, c.phonemes) << c.word << " " << c.tag.value_or("-");
    // Every row must rate 4, which also rules out a reading spelled by letters.
    EXPECT_EQ(got.rating, 4) << c.word;
  }
  // Both words need their own tag, PRP and IN, so under NN no special reading applies.
  EXPECT_EQ(lexicon_.getSpecialCase("I", std::string("NN"), std::nullopt, ctx()).phonemes, std::nullopt);
  EXPECT_EQ(lexicon_.getSpecialCase("vs", std::string("NN"), std::nullopt, ctx()).phonemes, std::nullopt);
}

TEST_F(LexiconLookupTest, LetterSpellingOfAbbreviations) {
  EXPECT_EQ(lexicon_.getWord("U.S.A.", std::string("NNP"), std::nullopt, ctx()),
            (Pronunciation{"jˈuˌɛsˌA", 3}));
  EXPECT_EQ(lexicon_.getWord("Ph.D", std::string("NNP"), std::nullopt, ctx()), (Pronunciation{"pˈiˌAʧdˌi", 3}));
  // John has more than two characters, so this is no dotted abbreviation.
  EXPECT_EQ(lexicon_.getSpecialCase("St.John", std::string("NNP"), std::nullopt, ctx()).phonemes, std::nullopt);
}

TEST_F(LexiconLookupTest, CaseFoldingAndCapitals) {
  // APPLE tagged NNP: "apple" has a primary stress, so its entry is read.
  EXPECT_EQ(lexicon_.getWord("APPLE", std::string("NNP"), 2.0, ctx()).phonemes, "ˈæpəl");
  // The same word without a primary stress mark is spelled by letters under NNP.
  LexiconFixture unstressed(R"("apple": "æpəl")");
  Lexicon other(false, unstressed.bundle());
  EXPECT_EQ(other.getWord("APPLE", std::string("NNP"), 2.0, ctx()).rating, 3);  // spelled out

  // VBG lets the capitals fold, and running is then read from run; NNP keeps these 7 letters as
  // capitals.
  EXPECT_EQ(lexicon_.getWord("RUNNING", std::string("VBG"), 2.0, ctx()).phonemes, "ɹˈʌnɪŋ");
  auto spelled = lexicon_.getWord("RUNNING", std::string("NNP"), 2.0, ctx());
  EXPECT_EQ(spelled.rating, 3);
  EXPECT_EQ(spelled.phonemes, lexicon_.getNNP("RUNNING").phonemes);
}

TEST_F(LexiconLookupTest, StemsTable) {
  struct Case {
    const char* word;
    std::optional<std::string> phonemes;
  };
  // These rows cover a dropped e, a doubled consonant, plain endings and a final apostrophe.
  const Case cases[] = {
      {"running", "ɹˈʌnɪŋ"}, {"making", "mˈAkɪŋ"}, {"cats", "kˈæts"},   {"walked", "wˈɔkt"},
      {"sitting", "sˈɪɾɪŋ"}, {"rated", "ɹˈæɾᵻd"}, {"dogs'", "dˈɔɡz"}, {"walks", "wˈɔks"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexicon_.getWord(c.word, std::string("NN"), std::nullopt, ctx()).phonemes, c.phonemes) << c.word;
  }
}

TEST_F(LexiconLookupTest, KnownWords) {
  EXPECT_TRUE(lexicon_.isKnown("x"));
  // Two small letters outside the tables are unknown, while capitals can be spelled by letters.
  EXPECT_FALSE(lexicon_.isKnown("xq"));
  EXPECT_TRUE(lexicon_.isKnown("XQ"));
  EXPECT_TRUE(lexicon_.isKnown("%"));
  EXPECT_FALSE(lexicon_.isKnown("x1"));
  EXPECT_EQ(lexicon_.getWord("XQ", std::string("NN"), 2.0, ctx()).rating, 3);
}

TEST_F(LexiconLookupTest, VariantsByTagParentAndNone) {
  EXPECT_EQ(lexicon_.lookup("record", std::string("VBP"), std::nullopt, ctx(true)).phonemes, "ɹəkˈɔɹd");
  EXPECT_EQ(lexicon_.lookup("record", std::string("NN"), std::nullopt, ctx(true)).phonemes, "ɹˈɛkəɹd");
  // DT has neither a variant of its own nor a broader tag, so DEFAULT answers.
  EXPECT_EQ(lexicon_.lookup("record", std::string("DT"), std::nullopt, ctx(true)).phonemes, "ɹˈɛkəɹd");
  EXPECT_EQ(lexicon_.lookup("read", std::string("VBD"), std::nullopt, ctx()).phonemes, "ɹˈɪd");
  EXPECT_EQ(lexicon_.lookup("read", std::string("VBD"), std::nullopt, ctx(false)).phonemes, "ɹˈɛd");
  EXPECT_EQ(lexicon_.lookup("read", std::nullopt, std::nullopt, std::nullopt).phonemes, "ɹˈid");
  EXPECT_EQ(lexicon_.lookup("paris", std::string("NN"), std::nullopt, ctx()), (Pronunciation{"pˈɛɹɪs", 3}));
  EXPECT_EQ(Lexicon::parentTag(std::string("RBR")), "ADV");
  EXPECT_EQ(Lexicon::parentTag(std::string("JJS")), "ADJ");
  EXPECT_EQ(Lexicon::parentTag(std::string("DT")), "DT");
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
