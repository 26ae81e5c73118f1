#include "packages/sabledraw/clip_tokenizer.h"

#include <gtest/gtest.h>

namespace tolvane::sabledraw {
namespace {

using Ids = std::vector<std::int32_t>;

// Start 0, end 1, then one id per token string in the order given.
std::unordered_map<std::string, std::int64_t> vocabulary(const std::vector<std::string>& tokens) {
  std::unordered_map<std::string, std::int64_t> v{{CLIPTokenizer::kBos, 0}, {CLIPTokenizer::kEos, 1}};
  for (const auto& t : tokens) v.emplace(t, static_cast<std::int64_t>(v.size()));
  return v;
}

TEST(CLIPTokenizerTest, PiecesOfTheFixedPattern) {
  // d=2 o=3 n</w>=4 '=5 t</w>=6 2</w>=7 0</w>=8 4</w>=9 w=10 o</w>=11 !=12 !</w>=13 w</w>=14
  CLIPTokenizer t({}, vocabulary({"d", "o", "n</w>", "'", "t</w>", "2</w>", "0</w>", "4</w>", "w", "o</w>", "!",
                                  "!</w>", "w</w>"}));
  struct Row {
    const char* text;
    Ids ids;
  };
  const Row rows[] = {
      {"", {0, 1}},
      {"Don't", {0, 2, 3, 4, 5, 6, 1}},            // "don" and "'t"
      {"2024", {0, 7, 8, 7, 9, 1}},                 // one piece per digit
      {"wow!!", {0, 10, 3, 14, 12, 13, 1}},        // "wow" and "!!"
      {"wow<|endoftext|>wow", {0, 10, 3, 14, 1, 10, 3, 14, 1}},
      {"don\xE2\x82\xAC", {0, 2, 3, 4, 1}},          // the euro sign has no entry: dropped
  };
  for (const Row& r : rows) EXPECT_EQ(t.tokenize(r.text), r.ids) << r.text;
  EXPECT_EQ(t.tokenize("  DON'T\n\n  wow  "), t.tokenize("don't wow")) << "case and white space do not matter";
}

TEST(CLIPTokenizerTest, MergesByRankOncePerPassAndCachesPieces) {
  struct Row {
    std::vector<std::string> merges;
    std::vector<std::string> tokens;
  };
  const Row rows[] = {
      {{}, {"x", "x", "x", "x</w>"}},
      {{"x x"}, {"xx", "x", "x</w>"}},                        // x x x: the pair merges once, left first
      {{"x x", "xx x"}, {"xxx", "x</w>"}},
      {{"x x", "xx x", "xxx x</w>"}, {"xxxx</w>"}},
      {{"x x</w>", "x x"}, {"xx", "xx</w>"}},                 // the lower rank wins
  };
  for (const Row& r : rows) {
    CLIPTokenizer t(r.merges, vocabulary({}));
    EXPECT_EQ(t.bpe("xxxx"), r.tokens) << r.merges.size();
  }
  CLIPTokenizer t({"h e", "he l", "hel l", "hell o</w>"}, vocabulary({"hello</w>"}));
  const auto* first = &t.bpe("hello");
  EXPECT_EQ(*first, std::vector<std::string>{"hello</w>"});
  EXPECT_EQ(&t.bpe("hello"), first) << "a piece is merged once";
  EXPECT_EQ(t.tokenize("Hello hello"), (Ids{0, 2, 2, 1}));
}

// The vocabulary is built on byte-level names: é is the bytes C3 A9, named
// "Ã" and "©"; a decomposed e + combining acute is the same text.
TEST(CLIPTokenizerTest, NonLatinTextIsEncodedThroughItsBytes) {
  CLIPTokenizer t({"\xC3\x83 \xC2\xA9</w>"}, vocabulary({"\xC3\x83\xC2\xA9</w>"}));
  EXPECT_EQ(t.tokenize("\xC3\xA9"), (Ids{0, 2, 1}));
  EXPECT_EQ(t.tokenize("\xC3\x89"), (Ids{0, 2, 1})) << "upper case";
  EXPECT_EQ(t.tokenize("e\xCC\x81"), (Ids{0, 2, 1})) << "canonically equivalent";
  // U+65E5 (E6 97 A5): 0x97 is not printable and is named U+0139 in the alphabet.
  CLIPTokenizer cjk({"\xC3\xA6 \xC4\xB9", "\xC3\xA6\xC4\xB9 \xC2\xA5</w>"}, vocabulary({"\xC3\xA6\xC4\xB9\xC2\xA5</w>"}));
  EXPECT_EQ(cjk.tokenize("\xE6\x97\xA5"), (Ids{0, 2, 1}));
}

TEST(CLIPTokenizerTest, LongPromptsKeepTheirEndToken) {
  CLIPTokenizer t({}, vocabulary({"a</w>"}));
  EXPECT_EQ(t.tokenize("a a a a a", 4), (Ids{0, 2, 2, 1}));
  EXPECT_EQ(t.tokenize("a a", 4), (Ids{0, 2, 2, 1}));
  EXPECT_EQ(t.tokenize("a", 4), (Ids{0, 2, 1}));
  EXPECT_EQ(t.tokenize("a a a a a", 2), (Ids{0, 1}));
}

TEST(CLIPTokenizerTest, LoadRefusesMalformedFiles) {
  struct Row {
    const char* name;
    std::vector<std::string> merges;
    std::unordered_map<std::string, std::int64_t> vocabulary;
    std::optional<std::int64_t> size;
  };
  auto noEnd = vocabulary({});
  noEnd.erase(CLIPTokenizer::kEos);
  auto negative = vocabulary({});
  negative["a"] = -1;
  const Row rows[] = {
      {"three parts", {"a b c"}, vocabulary({}), std::nullopt},
      {"one part", {"ab"}, vocabulary({}), std::nullopt},
      {"pair twice", {"a b", "a  b"}, vocabulary({}), std::nullopt},
      {"no end token", {}, noEnd, std::nullopt},
      {"negative id", {}, negative, std::nullopt},
      {"id past the embedding rows", {}, vocabulary({"a", "b"}), 3},
  };
  for (const Row& r : rows) {
    EXPECT_THROW(CLIPTokenizer(r.merges, r.vocabulary, r.size), CLIPTokenizerLoadError) << r.name;
  }
  EXPECT_NO_THROW(CLIPTokenizer({}, vocabulary({"a", "b"}), 4));
  EXPECT_THROW(CLIPTokenizer::fromFiles("{\"a\": \"x\"}", ""), CLIPTokenizerLoadError);
  EXPECT_THROW(CLIPTokenizer::fromFiles("[1]", ""), CLIPTokenizerLoadError);
  // Texts over their bounds are refused before they are parsed.
  const std::string ends = R"({"<|startoftext|>": 0, "<|endoftext|>": 1})";
  std::string paddedVocabulary = ends;
  paddedVocabulary.resize(kMaximumVocabularyBytes, ' ');
  EXPECT_NO_THROW(CLIPTokenizer::fromFiles(paddedVocabulary, "#version"));
  EXPECT_THROW(CLIPTokenizer::fromFiles(paddedVocabulary + " ", "#version"), CLIPTokenizerLoadError);
  EXPECT_THROW(CLIPTokenizer::fromFiles(ends, std::string(kMaximumMergesBytes + 1, '\n')), CLIPTokenizerLoadError);
}

TEST(CLIPTokenizerTest, ReadsTheSnapshotFiles) {
  const auto t = CLIPTokenizer::fromFiles(
      R"({"<|startoftext|>": 49406, "<|endoftext|>": 49407, "a": 320, "b</w>": 321, "ab</w>": 322})",
      "#version: 0.2\r\na b</w>\r\n\r\n", 49408);
  EXPECT_EQ(t->bosToken(), 49406);
  EXPECT_EQ(t->eosToken(), 49407);
  EXPECT_EQ(t->tokenize("ab"), (Ids{49406, 322, 49407}));
  // Without the rule the header line would have been taken for one.
  EXPECT_NO_THROW(CLIPTokenizer::fromFiles(R"({"<|startoftext|>": 0, "<|endoftext|>": 1})", "only a header"));
}

}  // namespace
}  // namespace tolvane::sabledraw
