#include "packages/whisper/whisper_tokenizer.h"

#include <gtest/gtest.h>

#include "packages/whisper/whisper_test_model.h"
#include "platform/json/base64.h"

namespace tolvane::whisper {
namespace {

std::string line(std::string_view bytes, int rank, std::string_view end = "\n") {
  return json::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) + " " +
         std::to_string(rank) + std::string(end);
}

TEST(WhisperTokenizerTest, RankFileLoadsInAnyLineOrder) {
  const WhisperTokenizer t = WhisperTokenizer::fromRankText(line("!", 1) + line("\"", 0), 99);
  EXPECT_EQ(t.eot(), 2);
  EXPECT_EQ(t.decode(std::vector<std::int32_t>{0}), "\"");
  EXPECT_EQ(t.decode(std::vector<std::int32_t>{1}), "!");
  EXPECT_EQ(t.sot(), 3);
  EXPECT_EQ(t.timestampBegin(), 2 + 99 + 8);
}

TEST(WhisperTokenizerTest, NewlinesOfEveryKindSplitLines) {
  const std::string text = line("a", 0, "\r\n") + "\n\n" + line("b", 1, "\r") + line("c", 2, "\v") +
                           line("d", 3, "\f") + line("e", 4, "\xC2\x85") + line("f", 5, "\xE2\x80\xA8") +
                           line("g", 6, "\xE2\x80\xA9") + "  \n";
  // The last line holds spaces only: two fields are required, so it fails...
  EXPECT_THROW(WhisperTokenizer::fromRankText(text, 99), WhisperTokenizerError);
  // ...and without it the rest loads.
  EXPECT_EQ(WhisperTokenizer::fromRankText(text.substr(0, text.size() - 3), 99).eot(), 7);
}

// The transformers library's vocab.json spells each byte as one printable
// character ("Ġ" a space, "Ċ" a newline); its ids are the ranks, and the
// specials from "<|endoftext|>" on are numbered by the tokenizer itself.
TEST(WhisperTokenizerTest, PublishedVocabularyGivesTheRankFile) {
  const std::string vocabulary = R"({"a":0,"\u0120b":1,"\u010a":2,"":3,"\u00c3\u00a9":4,"<|endoftext|>":5,"<|startoftranscript|>":6})";
  const std::string ranks = WhisperTokenizer::rankTextFromVocabulary(vocabulary);
  EXPECT_EQ(ranks, "YQ== 0\nIGI= 1\nCg== 2\n= 3\nw6k= 4\n");
  const WhisperTokenizer tokenizer = WhisperTokenizer::fromRankText(ranks, 1);
  EXPECT_EQ(tokenizer.eot(), 5);
  const std::int32_t ids[] = {0, 1, 2, 4};
  EXPECT_EQ(tokenizer.decode(ids), "a b\n\u00e9");
  for (const char* bad : {R"({"a":0})", R"({"\u4e00":0,"<|endoftext|>":1})", "[1]", R"({"a":"x","<|endoftext|>":1})"})
    EXPECT_THROW(WhisperTokenizer::rankTextFromVocabulary(bad), WhisperTokenizerError) << bad;
}

TEST(WhisperTokenizerTest, MalformedRankFilesAreRefused) {
  const std::string cases[] = {
      line("a", 0) + "YQ== 1 2\n",  // three fields
      line("a", 0) + "Yg== one\n",  // rank not a number
      line("a", 0) + line("b", 1) + line("c", 3),  // ranks 0, 1, 3
      line("a", 0) + "!!!! 1\n",  // not base64
      line("a", 0) + line("b", 0),  // a rank twice
  };
  for (const std::string& text : cases) {
    try {
      WhisperTokenizer::fromRankText(text, 99);
      ADD_FAILURE() << text;
    } catch (const WhisperTokenizerError& e) {
      EXPECT_EQ(e.kind(), WhisperTokenizerError::Kind::invalidRankFile) << text;
    }
  }
  // Only "=" characters: an empty token.
  EXPECT_EQ(WhisperTokenizer::fromRankText(line("a", 0) + "= 1\n", 99).eot(), 2);
  EXPECT_EQ(WhisperTokenizer::fromRankText("", 99).eot(), 0);
}

TEST(WhisperTokenizerTest, LanguageTokensFollowTheTable) {
  const WhisperTokenizer t = WhisperTokenizer::fromRankText("", 99);
  EXPECT_EQ(t.languageToken("en"), t.sot() + 1);
  EXPECT_EQ(t.languageToken("su"), t.sot() + 99);
  EXPECT_THROW(t.languageToken("yue"), WhisperTokenizerError);
  EXPECT_THROW(t.languageToken("EN"), WhisperTokenizerError);
  EXPECT_EQ(WhisperTokenizer::fromRankText("", 100).languageToken("yue"), 100 + 1);
  EXPECT_EQ(t.allLanguageTokens().size(), 99u);
}

class WhisperTokenizerRanksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tokenizer = new WhisperTokenizer(WhisperTokenizer::fromRankText(test_model::tinyRankFile(), 99));
  }
  static void TearDownTestSuite() { delete tokenizer; }
  static WhisperTokenizer* tokenizer;
};
WhisperTokenizer* WhisperTokenizerRanksTest::tokenizer = nullptr;

TEST_F(WhisperTokenizerRanksTest, SpecialIdsFitTheVocabularyExactly) {
  const WhisperTokenizer& t = *tokenizer;
  EXPECT_EQ(t.eot(), 50'257);
  EXPECT_EQ(t.timestampBegin() + 1'500, 51'865 - 1);
}

TEST_F(WhisperTokenizerRanksTest, EncodeAndDecodeRoundTrip) {
  const WhisperTokenizer& t = *tokenizer;
  for (std::string_view text : {"hello world", " the cat sat", "don't", "a1 22 ___ \n  x", "héllo ♪"}) {
    const std::vector<std::int32_t> ids = t.encode(text);
    EXPECT_EQ(t.decode(ids), text);
  }
  // Pre-tokenisation keeps the apostrophe suffix apart: "don" + "'t".
  const std::vector<std::int32_t> dont = t.encode("don't");
  EXPECT_EQ(t.decode(std::span(dont).first(dont.size() - 2)), "don");
  // A three-letter piece that is a token is looked up whole.
  EXPECT_EQ(t.encode(" cat").size(), 1u);
}

TEST_F(WhisperTokenizerRanksTest, DecodeSkipsSpecialsAndRepairsSplitCharacters) {
  const WhisperTokenizer& t = *tokenizer;
  std::vector<std::int32_t> ids = {t.sot(), t.timestampBegin() + 7};
  const std::vector<std::int32_t> word = t.encode(" cat");
  ids.insert(ids.end(), word.begin(), word.end());
  EXPECT_EQ(t.decode(ids), " cat");
  // "é" is two bytes, two tokens: the first alone is not a character.
  const std::vector<std::int32_t> e = t.encode("é");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(t.decode(std::span(e).first(1)), "\xEF\xBF\xBD");
}

TEST_F(WhisperTokenizerRanksTest, NonSpeechTokensAreSortedSingleTokenSymbols) {
  const WhisperTokenizer& t = *tokenizer;
  const std::vector<std::int32_t> ids = t.nonSpeechTokens();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  const auto has = [&](std::int32_t id) { return std::binary_search(ids.begin(), ids.end(), id); };
  EXPECT_TRUE(has(t.encode(" -").front()));
  EXPECT_TRUE(has(t.encode("#").front()));
  EXPECT_TRUE(has(t.encode("\"").front()));
  // "♪" is three bytes, three tokens here: a music symbol adds its first.
  EXPECT_TRUE(has(t.encode("♪").front()));
  EXPECT_FALSE(has(t.encode("a").front()));
  EXPECT_FALSE(has(t.encode("-").front()));  // a hyphen inside a word stays allowed
}

}  // namespace
}  // namespace tolvane::whisper
