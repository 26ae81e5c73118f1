/*
 * Checks how a Lexicon is built from a bundle's JSON files: the capitalisation variants it adds,
 * how repeated and null members end up, which phonemes a dialect accepts, and which error each
 * kind of bad input raises. Tests put their files in place through LexiconFixture and then
 * construct a Lexicon, so a file has to be changed before the construction that should see it.
 * Failures are compared through loadError, or by exception type where something other than a
 * LexiconError is expected.
 */
#include "packages/voxmere/lexora/lexicon.h"

#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "platform/json/strict_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvane::voxmere::lexora {
namespace {

using testing::LexiconFixture;

// Sets *text only when a LexiconError is caught. Other exception types pass through to the calling
// test, and a load that succeeds is recorded as a failure, after which the returned kind is just a
// filler.
LexiconError::Kind loadError(const LexiconFixture& f, bool british, std::string* text) {
  try {
    Lexicon lexicon(british, f.bundle());
  } catch (const LexiconError& e) {
    *text = e.text();
    return e.kind();
  }
  ADD_FAILURE() << "no LexiconError";
  return LexiconError::Kind::missingResource;
}

TEST(LexiconTest, GrowsCapitalisationVariantsWithoutOverridingEntries) {
  LexiconFixture f(R"("polish": "pˈɑlɪʃ", "Polish": "pˈOlɪʃ", "Berlin": "bəɹlˈɪn", "NATO": "nˈAɾO", "z": "zˈi")");
  Lexicon lexicon(false, f.bundle());
  const auto& golds = lexicon.golds();
  // The defaults hold only "hello", so "Hello" must be a grown variant; "berlin" is grown the
  // other way, from a capitalised key. All-capitals "NATO" gains no lower-case form.
  EXPECT_TRUE(golds.count("Hello"));
  EXPECT_TRUE(golds.count("berlin"));
  EXPECT_FALSE(golds.count("nato"));
  EXPECT_FALSE(golds.count("Z"));  // one-character keys gain no variant
  // Both spellings are given with different phonemes, so a variant grown from either one must not
  // replace the other.
  EXPECT_EQ(std::get<std::string>(golds.at("polish")), "pˈɑlɪʃ");
  EXPECT_EQ(std::get<std::string>(golds.at("Polish")), "pˈOlɪʃ");
  EXPECT_TRUE(lexicon.silvers().count("Paris"));
  EXPECT_EQ(lexicon.capStresses(), std::make_pair(0.5, 2.0));
}

TEST(LexiconTest, RepeatedGoldWordKeepsTheLaterValue) {
  LexiconFixture f(R"("cat": "dˈɔɡ")");  // the defaults already hold "cat"
  Lexicon lexicon(false, f.bundle());
  EXPECT_EQ(std::get<std::string>(lexicon.golds().at("cat")), "dˈɔɡ");
  // The variant has to grow from the value that won, not from the earlier default.
  EXPECT_EQ(std::get<std::string>(lexicon.golds().at("Cat")), "dˈɔɡ");
}

TEST(LexiconTest, NullVariantIsDropped) {
  LexiconFixture f(R"("wind": {"DEFAULT": "wˈɪnd", "VBD": null})");
  Lexicon lexicon(false, f.bundle());
  const auto& variants = std::get<GoldVariants>(lexicon.golds().at("wind"));
  EXPECT_EQ(variants.size(), 1u);
  EXPECT_TRUE(variants.count("DEFAULT"));
}

TEST(LexiconTest, LoadErrorsTable) {
  struct Case {
    const char* name;
    const char* gold;
    LexiconError::Kind kind;
    const char* text;
  };
  // For malformed members the error text is either "DEFAULT missing" or the name of the resource;
  // for a bad phoneme it is the entire offending value.
  const Case cases[] = {
      {"variants without DEFAULT", R"("x1": {"NOUN": "ks"})", LexiconError::Kind::malformedResource, "DEFAULT missing"},
      {"empty variants", R"("x1": {})", LexiconError::Kind::malformedResource, "DEFAULT missing"},
      {"number member", R"("x1": 5)", LexiconError::Kind::malformedResource, "us_gold"},
      {"array member", R"("x1": ["a"])", LexiconError::Kind::malformedResource, "us_gold"},
      {"number inside variants", R"("x1": {"DEFAULT": 1})", LexiconError::Kind::malformedResource, "us_gold"},
      {"British-only phoneme", R"("x1": "ɒks")", LexiconError::Kind::invalidPhoneme, "ɒks"},
  };
  for (const auto& c : cases) {
    LexiconFixture f(c.gold);
    std::string text;
    EXPECT_EQ(loadError(f, false, &text), c.kind) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(LexiconTest, FlapIsAmericanOnly) {
  LexiconFixture f(R"("butter": "bˈʌɾəɹ")");
  EXPECT_NO_THROW(Lexicon(false, f.bundle()));
  f.write("gb_gold.json", R"({"butter": "bˈʌɾə"})");
  std::string text;
  EXPECT_EQ(loadError(f, true, &text), LexiconError::Kind::invalidPhoneme);
  EXPECT_EQ(text, "bˈʌɾə");
}

TEST(LexiconTest, MissingFilesAreTypedErrors) {
  for (const char* file : {"us_gold", "us_silver"}) {
    // A fresh fixture per round restores the file removed in the previous one, so exactly one file
    // is missing each time.
    LexiconFixture f;
    std::filesystem::remove(f.dir() / (std::string(file) + ".json"));
    std::string text;
    EXPECT_EQ(loadError(f, false, &text), LexiconError::Kind::missingResource);
    EXPECT_EQ(text, file);
  }
  // No bundle at all: the same typed error instead of stopping the process.
  ResourceBundle nowhere("/nonexistent/Voxmere_Lexora.bundle");
  try {
    Lexicon lexicon(false, nowhere);
    ADD_FAILURE();
  } catch (const LexiconError& e) {
    EXPECT_EQ(e.kind(), LexiconError::Kind::missingResource);
    EXPECT_EQ(e.text(), "us_gold");
  }
}

TEST(LexiconTest, SilverAndSyntaxErrorsPassThrough) {
  LexiconFixture f("", R"("zz": null)");
  EXPECT_THROW(Lexicon(false, f.bundle()), tolvane::json::JsonError);
  LexiconFixture g;
  // A key repeated in silver is an error, whereas gold lets the later value win.
  g.write("us_silver.json", R"({"zz": "a", "zz": "b"})");
  EXPECT_THROW(Lexicon(false, g.bundle()), tolvane::json::JsonError);
  // Silver values are not checked against the phoneme set, so these symbols load.
  g.write("us_silver.json", R"({"any": "ǂ!x"})");
  EXPECT_NO_THROW(Lexicon(false, g.bundle()));
  // The silver file is valid again by now, which leaves the cut-off gold file as the cause of the
  // parse error.
  g.write("us_gold.json", R"({"a": )");
  EXPECT_THROW(Lexicon(false, g.bundle()), nlohmann::json::parse_error);
  g.write("us_gold.json", R"("just a string")");
  std::string text;
  EXPECT_EQ(loadError(g, false, &text), LexiconError::Kind::malformedResource);
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
