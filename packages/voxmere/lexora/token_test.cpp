/*
 * Pins what mergeTokens keeps from its inputs: joined phonemes, rating, stress, number flags,
 * currency, tag, text and trailing whitespace. The cases build small tokens, merge them and
 * compare single fields of the result, so a changed merging rule shows up on its own field.
 * Cloning, tokens without an annotation record and the debug line are checked as well.
 */
#include "packages/voxmere/lexora/token.h"

#include <gtest/gtest.h>

namespace tolvane::voxmere::lexora {
namespace {

// The default argument of makeToken makes a new record on each call, so the writes through
// `underscore` here touch this token alone.
TokenRef tok(std::string text, std::optional<std::string> phonemes, bool prespace = false,
             std::optional<std::int64_t> rating = std::nullopt) {
  auto t = makeToken(std::move(text), "NN", "");
  t->phonemes = std::move(phonemes);
  t->underscore->prespace = prespace;
  t->underscore->rating = rating;
  return t;
}

TEST(MTokenTest, MergedPhonemesFollowPrespace) {
  struct Case {
    const char* name;
    std::optional<std::string> second;
    bool prespace;
    std::optional<std::string> first;
    std::optional<std::string> unk;
    std::optional<std::string> expected;
  };
  // Prespace is set on the second token only. Where its phonemes are absent, "?" is appended
  // directly, so "a" gives "a?" although prespace is set.
  const Case cases[] = {
      {"prespace adds one space", "b", true, "a", "?", "a b"},
      {"no prespace, no space", "b", false, "a", "?", "ab"},
      {"absent phonemes take unk without space", std::nullopt, true, "a", "?", "a?"},
      {"no second space after a space", "b", true, "a ", "?", "a b"},
      {"unk absent gives absent", "b", true, "a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto merged = mergeTokens({tok("x", c.first), tok("y", c.second, c.prespace)}, c.unk);
    EXPECT_EQ(merged->phonemes, c.expected) << c.name;
  }
}

TEST(MTokenTest, MergesRatingsStressesFlagsAndCurrency) {
  auto a = tok("a", "a", false, 5);
  auto b = tok("b", "b", false, 3);
  EXPECT_EQ(mergeTokens({a, b}, "?")->rating(), 3);
  // One unrated token leaves the merged token unrated: 4 with absent gives absent, not 4.
  b->underscore->rating = std::nullopt;
  a->underscore->rating = 4;
  EXPECT_EQ(mergeTokens({a, b}, "?")->rating(), std::nullopt);

  // Each row holds the first stress, the second stress and the expected one. Equal values survive,
  // 1 against -1 gives absent, and an absent value is not a disagreement.
  const std::optional<double> stressCases[][3] = {
      {1.0, 1.0, 1.0}, {1.0, -1.0, std::nullopt}, {1.0, std::nullopt, 1.0}};
  for (const auto& c : stressCases) {
    a->underscore->stress = c[0];
    b->underscore->stress = c[1];
    EXPECT_EQ(mergeTokens({a, b}, "?")->underscore->stress, c[2]);
  }
  // Flags merge as a sorted set: "ba" and "a" give "ab", with the repeated letter kept once.
  a->underscore->numFlags = "ba";
  b->underscore->numFlags = "a";
  EXPECT_EQ(mergeTokens({a, b}, "?")->underscore->numFlags, "ab");
  a->underscore->currency = "$";
  b->underscore->currency = "\u20AC";
  EXPECT_EQ(mergeTokens({a, b}, "?")->underscore->currency, "\u20AC");
}

TEST(MTokenTest, TagComesFromTheMostCapitalisedTokenAndTextKeepsInnerWhitespace) {
  auto hello = makeToken("Hello", "A", " ");
  auto world = makeToken("WORLD", "B", "  ");
  // Five capitals in WORLD beat the one in Hello. Without capitals on either side, the first
  // token's tag stays.
  EXPECT_EQ(mergeTokens({hello, world}, std::nullopt)->tag, "B");
  EXPECT_EQ(mergeTokens({makeToken("ab", "A", ""), makeToken("cd", "B", "")}, std::nullopt)->tag, "A");
  auto merged = mergeTokens({makeToken("New", "NNP", " "), makeToken("York", "NNP", "  ")}, std::nullopt);
  EXPECT_EQ(merged->text, "New York");
  EXPECT_EQ(merged->whitespace, "  ");
  EXPECT_TRUE(merged->underscore->isHead);
}

TEST(MTokenTest, EmptyMergeAndClonesAreIndependent) {
  // With `unk` given, merging nothing yields a present but empty phoneme string.
  auto empty = mergeTokens({}, "?");
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->phonemes, "");
  EXPECT_TRUE(empty->underscore->isHead);

  auto source = tok("a", "x", false, 4);
  auto copy = source->cloned();
  copy->phonemes = "y";
  copy->setRating(1);
  EXPECT_EQ(source->phonemes, "x");
  EXPECT_EQ(source->rating(), 4);

  auto bare = makeToken("a", "NN", "", nullptr);
  bare->setRating(3);
  EXPECT_EQ(bare->rating(), std::nullopt);
}

TEST(MTokenTest, DescriptionQuotesAndShowsOptionals) {
  auto t = makeToken("say \"hi\"", "NN", " ");
  t->phonemes = "hI";
  t->setRating(4);
  EXPECT_EQ(t->description(),
            "MToken(text: \"say \\\"hi\\\"\", tag: \"NN\", whitespace: \" \", phonemes: Optional(\"hI\"), rating: "
            "Optional(4))");
  t->phonemes.reset();
  t->setRating(std::nullopt);
  EXPECT_EQ(t->description(), "MToken(text: \"say \\\"hi\\\"\", tag: \"NN\", whitespace: \" \", phonemes: nil, rating: nil)");
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
