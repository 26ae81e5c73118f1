/*
 * Covers the path from marked-up text to tokens: preprocess and parseFeature alone first, then
 * tokenize fed with their text and spans, and finally the tagger and mapTag. The expected span
 * offsets are bytes in the preprocessed text. The tokenizer tests share a fixture that loads its
 * tag table from a generated bundle.
 */
#include "packages/voxmere/lexora/markup.h"

#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "packages/voxmere/lexora/tokenize.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::voxmere::lexora {
namespace {

TEST(G2PMarkupTest, PreprocessStripsLeadingWhitespaceAndReplacesMarkup) {
  auto blank = preprocess(" \t\n ");
  EXPECT_EQ(blank.text, "");
  EXPECT_TRUE(blank.featureSpans.empty());

  // The two leading spaces go and the trailing one stays. The span covers "Hello" in the output,
  // bytes 0 to 5, not its place in the input.
  auto r = preprocess("  [Hello](/hɛlO/) world ");
  EXPECT_EQ(r.text, "Hello world ");
  ASSERT_EQ(r.featureSpans.size(), 1u);
  EXPECT_EQ(r.featureSpans[0].begin, 0u);
  EXPECT_EQ(r.featureSpans[0].end, 5u);
  EXPECT_EQ(std::get<FeatureSpan::PhonemeOverride>(r.featureSpans[0].kind).phonemes, "hɛlO");

  // A space between the brackets means this is no markup and the text stays as written. In the
  // next case the space is inside the parentheses, so the markup is removed but its feature " 1"
  // is refused and leaves no span.
  EXPECT_EQ(preprocess("[one] (x)").text, "[one] (x)");
  auto dropped = preprocess("a [one]( 1) b");
  EXPECT_EQ(dropped.text, "a one b");
  EXPECT_TRUE(dropped.featureSpans.empty());
}

TEST(G2PMarkupTest, FeatureTable) {
  EXPECT_EQ(std::get<FeatureSpan::Stress>(*parseFeature("-1")).value, -1.0);
  EXPECT_EQ(std::get<FeatureSpan::Stress>(*parseFeature("+0.5")).value, 0.5);
  // Numbers follow strtod, so hexadecimal and "inf" also count as stress values.
  EXPECT_EQ(std::get<FeatureSpan::Stress>(*parseFeature("0x10")).value, 16.0);
  EXPECT_TRUE(std::isinf(std::get<FeatureSpan::Stress>(*parseFeature("inf")).value));
  EXPECT_FALSE(parseFeature(" 1"));
  EXPECT_FALSE(parseFeature(""));
  EXPECT_FALSE(parseFeature("/"));
  EXPECT_FALSE(parseFeature("1x"));
  EXPECT_EQ(std::get<FeatureSpan::NumFlags>(*parseFeature("#an#")).flags, "an");
  EXPECT_EQ(std::get<FeatureSpan::PhonemeOverride>(*parseFeature("//")).phonemes, "");
}

// The order of the members matters: tags_ is loaded from the bundle of fixture_, and tagger_ is
// constructed from tags_, so each must be declared after what it uses.
class G2PTokenizeTest : public ::testing::Test {
 protected:
  testing::LexiconFixture fixture_;
  TagLexicon tags_ = TagLexicon::load(fixture_.bundle());
  PartOfSpeechTagger tagger_{tags_};
};

TEST_F(G2PTokenizeTest, OverrideSpanningTwoTokensFoldsIntoOne) {
  auto r = preprocess("[New York](/nuˈjɔɹk/) is big");
  auto tokens = tokenize(r.text, r.featureSpans, tagger_);
  // Stops the test here if tokens are missing, since the lines below index the first two.
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]->phonemes, "nuˈjɔɹk");
  EXPECT_TRUE(tokens[0]->underscore->isHead);
  // The first token carries the entire override. The second holds empty phonemes and is not a
  // head, which lets foldLeft join it to the first; the folded token then ends with the whitespace
  // that followed "York".
  EXPECT_EQ(tokens[1]->phonemes, "");
  EXPECT_FALSE(tokens[1]->underscore->isHead);
  auto folded = foldLeft(tokens, "?");
  EXPECT_EQ(folded[0]->text, "New York");
  EXPECT_EQ(folded[0]->phonemes, "nuˈjɔɹk");
  EXPECT_EQ(folded[0]->rating(), 5);
  EXPECT_EQ(folded[0]->whitespace, " ");
}

// A token's whitespace is what follows it once the markup is gone, kept exactly: two spaces after
// "two" and the newline after "three".
TEST_F(G2PTokenizeTest, WhitespaceStressAndFlags) {
  auto r = preprocess("[one](-1) [two](#a#)  three\n");
  auto tokens = tokenize(r.text, r.featureSpans, tagger_);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0]->underscore->stress, -1.0);
  EXPECT_EQ(tokens[1]->underscore->numFlags, "a");
  EXPECT_EQ(tokens[1]->whitespace, "  ");
  EXPECT_EQ(tokens[2]->whitespace, "\n");
  EXPECT_TRUE(tokenize("", {}, tagger_).empty());
}

TEST_F(G2PTokenizeTest, MapTagTable) {
  struct Case {
    const char* text;
    std::optional<TagClass> tag;
    const char* expected;
  };
  // Both arguments count. The same Verb class gives VB for "run" and VBD for "used", while the
  // same missing class gives NN for "word" and NFP for "a+b". A class can also be overruled by the
  // text, as when "1990s" is a Noun and becomes CD.
  const Case cases[] = {
      {"$", TagClass::Noun, "$"},          {"#", std::nullopt, "#"},           {"1990s", TagClass::Noun, "CD"},
      {"NASA", TagClass::Noun, "NNP"},     {"Paris", TagClass::Noun, "NNP"},   {"NASAS", TagClass::Noun, "NN"},
      {"MacWord", TagClass::Noun, "NN"},   {"running", TagClass::Verb, "VBG"}, {"runs", TagClass::Verb, "VBZ"},
      {"had", TagClass::Verb, "VBD"},      {"run", TagClass::Verb, "VB"},      {"used", TagClass::Verb, "VBD"},
      {"To", TagClass::Preposition, "TO"}, {"of", TagClass::Preposition, "IN"}, {"word", std::nullopt, "NN"},
      {"a+b", std::nullopt, "NFP"},        {"\u201D", TagClass::CloseQuote, "\"\""},
      {"\u201C", TagClass::OpenQuote, "``"}, {"(", TagClass::OpenParenthesis, "-LRB-"},
      {",", TagClass::OtherPunctuation, ","}, {";", TagClass::OtherPunctuation, ":"},
      {"\u2014", TagClass::Dash, ":"},     {".", TagClass::SentenceTerminator, "."},
      {"xyz", TagClass::Number, "NN"},     {"", std::nullopt, "NN"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapTag(c.text, c.tag), c.expected) << c.text;
}

TEST_F(G2PTokenizeTest, TaggerReportsWordsAndPunctuation) {
  const std::string text = "To record the well-known record, don't run.";
  auto tagged = tagger_.tag(text);
  std::vector<std::string> pieces;
  // Cutting the text by the reported offsets shows that spaces belong to no token and that
  // "well-known" and "don't" each stay whole.
  for (const auto& t : tagged) pieces.push_back(text.substr(t.begin, t.end - t.begin));
  EXPECT_EQ(pieces, (std::vector<std::string>{"To", "record", "the", "well-known", "record", ",", "don't", "run", "."}));
  // "record" occurs twice with different classes, so the tag has to depend on the preceding word
  // and not on the table alone.
  EXPECT_EQ(tagged[1].tag, TagClass::Verb);  // after "to"
  EXPECT_EQ(tagged[4].tag, TagClass::Noun);  // after an adjective
  EXPECT_EQ(tagged[3].tag, TagClass::Adjective);
  EXPECT_EQ(tagged[5].tag, TagClass::OtherPunctuation);
  EXPECT_EQ(tagged[8].tag, TagClass::SentenceTerminator);
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
