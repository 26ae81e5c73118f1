/*
 * Checks how numbers turn into words, by comparing getNumber's phonemes with those of an expected
 * word list. The helper expected looks each listed word up in the same lexicon, so tables can be
 * written in plain words and a failure points at the choice of words rather than at the
 * dictionary. Two later tests build lexicons of their own to reach fallbacks and dictionary
 * entries for numbers. The last one calls the lexicon on a token whose fields it changes step by
 * step.
 */
#include "packages/voxmere/lexora/lexicon.h"

#include "packages/voxmere/lexora/lexicon_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tolvane::voxmere::lexora {
namespace {

using testing::LexiconFixture;

class LexiconNumbersTest : public ::testing::Test {
 protected:
  // The phonemes of a list of words as the reading looks them up: "point"
  // and "O" with stress -2, a plural unit through the plural rule, "ə" as is.
  std::string expected(const std::string& words) const {
    std::istringstream in(words);
    std::string w, out;
    while (in >> w) {
      std::optional<std::string> p;
      if (w == "ə") {
        p = w;
      } else if (w == "dollars" || w == "pounds" || w == "cents" || w == "euros") {
        // Plural units take the same path as in getNumber, through stemS; pence is looked up as a
        // word of its own.
        p = lexicon_.stemS(w, std::nullopt, std::nullopt, std::nullopt).phonemes;
      } else {
        p = lexicon_.lookup(w, std::nullopt, (w == "point" || w == "O") ? std::optional<double>(-2) : std::nullopt,
                            std::nullopt)
                .phonemes;
      }
      // EXPECT_TRUE lets the loop go on after a missing word, and the ? below keeps the comparison
      // from passing by chance.
      EXPECT_TRUE(p) << "fixture lacks " << w;
      if (!out.empty()) out += ' ';
      out += p.value_or("?");
    }
    return out;
  }

  LexiconFixture fixture_;
  Lexicon lexicon_{false, fixture_.bundle()};
};

TEST_F(LexiconNumbersTest, ReadingsTable) {
  struct Case {
    const char* word;
    std::optional<std::string> currency;
    bool isHead;
    const char* words;
  };
  const std::optional<std::string> none;
  // The same digits appear with and without a currency or isHead, since these choose the branch:
  // 1990 is a year alone and a full cardinal with $.
  const Case cases[] = {
      {"21st", none, true, "twenty first"},
      {"2ND", none, true, "second"},
      {"1,000th", none, true, "one thousandth"},
      {"21th", none, true, "twenty first"},
      {"1905", none, true, "nineteen oh five"},
      {"1234", none, true, "twelve thirty four"},
      {"2000", none, true, "two thousand"},
      {"0042", none, true, "forty two"},
      {"-1990", none, true, "minus one thousand nine hundred ninety"},
      {"1990", "$", true, "one thousand nine hundred ninety dollars"},
      {"12345", none, false, "one two three four five"},
      {"1,234", none, false, "one two three four"},
      {"007", none, false, "zero zero seven"},
      {"1234", none, false, "twelve thirty four"},
      {"0123", none, false, "one hundred twenty three"},
      {"305", none, false, "three O five"},
      {"345", none, false, "three forty five"},
      {"300", none, false, "three hundred"},
      {"1.5", none, false, "one five"},
      {"3.14", none, true, "three point one four"},
      {".5", none, true, "point five"},
      {"0.5", none, true, "zero point five"},
      {"10.05", none, true, "ten point zero five"},
      {"007", none, true, "seven"},
      {"1.2.3", none, true, "one two three"},
      {"1.234.56", none, true, "one two three four fifty six"},
      {"2.100.05", none, true, "two one hundred zero five"},
      {"5", "$", true, "five dollars"},
      {"1", "$", true, "one dollar"},
      {"5.50", "$", true, "five dollars and fifty cents"},
      {"0.50", "$", true, "fifty cents"},
      {"5.00", "$", true, "five dollars"},
      {"5.000", "$", true, "five dollars"},
      {"1.01", "£", true, "one pound and one pence"},
      {"2.50", "£", true, "two pounds and fifty pence"},
      {"0", "$", true, "zero dollars"},
      {".5", "$", true, "five cents"},
      {"5.001", "$", true, "five point zero zero one"},
      {"1,000.5", none, true, "one thousand point five"},
      {"3.", none, true, "three"},
  };
  for (const auto& c : cases) {
    auto got = lexicon_.getNumber(c.word, c.currency, c.isHead, "");
    EXPECT_EQ(got.phonemes, expected(c.words)) << c.word << " " << c.currency.value_or("");
    EXPECT_EQ(got.rating, 4) << c.word;
  }
}

TEST_F(LexiconNumbersTest, SuffixesPassThroughTheEndings) {
  // The ending is split off first, so 1990 is still read as a year and the plural rule is applied
  // to the joined phonemes.
  EXPECT_EQ(lexicon_.getNumber("1990s", std::nullopt, true, "").phonemes,
            lexicon_.pluralSuffix(expected("nineteen ninety")));
}

TEST_F(LexiconNumbersTest, OutOfRangeValues) {
  // This value gets no cardinal, so the digits stay as text, give no words and leave the reading
  // empty.
  EXPECT_EQ(lexicon_.getNumber("99999999999999999999", std::nullopt, true, ""), Pronunciation{});
  // The minus was added before the number failed, so it remains alone.
  EXPECT_EQ(lexicon_.getNumber("-99999999999999999999", std::nullopt, true, "").phonemes, expected("minus"));
  // An amount too large for 64 bits is read digit by digit, never as zero.
  auto amount = lexicon_.getNumber("99999999999999999999", std::string("$"), true, "");
  std::string digits;
  // Twenty nines, one for each digit of the amount, with a trailing space so the unit can follow.
  for (int i = 0; i < 20; ++i) digits += "nine ";
  EXPECT_EQ(amount.phonemes, expected(digits + "dollars"));
  auto withCents = lexicon_.getNumber("99999999999999999999.05", std::string("$"), true, "");
  EXPECT_EQ(withCents.phonemes, expected(digits + "dollars and five cents"));
}

TEST_F(LexiconNumbersTest, ArticleFlagAndMissingMinus) {
  auto hundred = lexicon_.getNumber("100", std::nullopt, true, "a");
  EXPECT_EQ(hundred.phonemes, expected("ə hundred"));
  EXPECT_EQ(hundred.rating, 4);
  // A lone one has no word after it, so the flag changes nothing.
  EXPECT_EQ(lexicon_.getNumber("1", std::nullopt, true, "a").phonemes, expected("one"));

  // Without "minus" (and without the letters that would spell it out) the
  // working list stays empty, so the year reading applies.
  LexiconFixture noMinus;
  // Both files are rewritten before bundle() is called, so the lexicon is built from the changed
  // entries.
  auto gold = nlohmann::json::parse(std::ifstream(noMinus.dir() / "us_gold.json"));
  for (const char* word : {"minus", "M", "I", "N", "U", "S"}) gold.erase(word);
  // Moving five from gold to silver lowers only readings that contain it, so 25 rates 3 and 24
  // stays at 4.
  gold.erase("five");
  noMinus.write("us_gold.json", gold.dump());
  noMinus.write("us_silver.json", R"({"five": "fˈIv"})");
  Lexicon lexicon(false, noMinus.bundle());
  EXPECT_EQ(lexicon.getNumber("-1990", std::nullopt, true, ""),
            lexicon.getNumber("1990", std::nullopt, true, ""));
  EXPECT_EQ(lexicon.getNumber("-1990", std::nullopt, true, "").phonemes, expected("nineteen ninety"));
  // The rating of a reading is its lowest: a silver word makes it 3.
  EXPECT_EQ(lexicon.getNumber("25", std::nullopt, true, "").rating, 3);
  EXPECT_EQ(lexicon.getNumber("24", std::nullopt, true, "").rating, 4);
}

TEST_F(LexiconNumbersTest, NumberTestsAndNormalisation) {
  EXPECT_TRUE(Lexicon::isNumber("1990s", true));
  EXPECT_TRUE(Lexicon::isNumber("-5", true));
  // Without isHead a leading minus is not accepted as part of a number.
  EXPECT_FALSE(Lexicon::isNumber("-5", false));
  EXPECT_FALSE(Lexicon::isNumber("abc", true));
  EXPECT_FALSE(Lexicon::isNumber("5x5", true));
  EXPECT_TRUE(Lexicon::isCurrency("5"));
  EXPECT_TRUE(Lexicon::isCurrency("5.50"));
  EXPECT_TRUE(Lexicon::isCurrency("5.000"));
  EXPECT_FALSE(Lexicon::isCurrency("5.001"));
  EXPECT_FALSE(Lexicon::isCurrency("1.2.3"));
  // Numerals of other scripts become plain digits when their value is whole: ٣ gives 3 and Ⅻ gives
  // 12, while ½ keeps its form.
  EXPECT_EQ(Lexicon::numericIfNeeded("\u0663"), "3");
  EXPECT_EQ(Lexicon::numericIfNeeded("\u216B"), "12");
  EXPECT_EQ(Lexicon::numericIfNeeded("\u00B2"), "2");
  EXPECT_EQ(Lexicon::numericIfNeeded("\u00BD"), "\u00BD");
  EXPECT_EQ(Lexicon::numericIfNeeded("x"), "x");
}

TEST_F(LexiconNumbersTest, PerTokenEntry) {
  // One token serves the steps below, so a field that is set must be reset before a step that
  // should not see it.
  auto token = makeToken("Kilo", "NN", "");
  // Mixed case: stress 0.5 leaves a stressed word alone.
  EXPECT_EQ(lexicon_(*token, {}).phonemes, "kˈilO");
  // The curly apostrophe must read like the plain one, giving dog with the plural ending.
  token->text = "dog\u2019s";
  EXPECT_EQ(lexicon_(*token, {}).phonemes, "dˈɔɡz");
  token->text = "zzz";
  // The alias is read in place of the text.
  token->underscore->alias = "cat";
  EXPECT_EQ(lexicon_(*token, {}).phonemes, "kˈæt");
  token->underscore->alias.reset();
  token->text = "5";
  token->underscore->currency = "$";
  EXPECT_EQ(lexicon_(*token, {}).phonemes, expected("five dollars"));
  token->text = "cat";
  // A word that is no number gets the unit appended too.
  EXPECT_EQ(lexicon_(*token, {}).phonemes, expected("cat dollars"));
  token->underscore->currency.reset();
  // Capitalisation chooses the stress: none, 0.5 for mixed case, 2 for capitals.
  for (auto [text, phonemes] : {std::pair{"and", "ænd"}, {"And", "ˌænd"}, {"AND", "ˈænd"}}) {
    token->text = text;
    EXPECT_EQ(lexicon_(*token, {}).phonemes, phonemes) << text;
  }
  token->text = "cat";
  // A stress of -2 set on the token removes the primary mark.
  token->underscore->stress = -2.0;
  EXPECT_EQ(lexicon_(*token, {}).phonemes, "kæt");
  LexiconFixture withNumber(R"("42": "fˈɔɹɾitˈu")");
  // A dictionary entry for 42 wins over the number reading.
  Lexicon numbered(false, withNumber.bundle());
  auto n = makeToken("42", "CD", "");
  EXPECT_EQ(numbered(*n, {}).phonemes, "fˈɔɹɾitˈu");
  EXPECT_EQ(lexicon_(*n, {}).phonemes, expected("forty two"));
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
