/*
 * Checks the WordPiece tokenizer against expected ids, working from JSON text assembled in memory.
 * A helper joins a small fixed vocabulary with a normalizer, post-processor, pre-tokenizer and
 * added-token list, so a test varies one part and keeps the rest. The expected ids are positions
 * in that vocabulary, or ids the added-token list assigns. The last test writes the same JSON to a
 * temporary directory and runs it through the embedding model.
 */
#include "compute-service/ArrayLibrary/wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include "compute-service/ArrayLibrary/text_embedding_model.h"
#include "compute-service/ArrayLibrary/tiny_text_encoder.h"
#include "engine/testing/safetensors_writer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::array {
namespace {

// An entry's position is its id, from 0 for "[PAD]" to 15 for "café", and the expected ids below
// rely on it. Inserting or reordering entries shifts them, and an entry appended at the end would
// take 16, which the added-token test gives to "[MASK]".
const char* const kVocabulary[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s",  "un",
                                   "##aff", "##able", ",",    "!",     "cafe",  "中",    "文",   "café"};

// A BERT tokenizer.json; `normalizer` and `post` are JSON values.
std::string wordPieceJson(const std::string& normalizer, const std::string& post,
                          const std::string& preTokenizer = R"({"type":"BertPreTokenizer"})",
                          const std::string& added = "[]") {
  std::string vocab;
  for (std::size_t i = 0; i < std::size(kVocabulary); ++i)
    vocab += (i ? "," : "") + nerrin::testing::json_quote(kVocabulary[i]) + ":" + std::to_string(i);
  // The arguments are pasted in unquoted, so each must be a complete JSON value; the string "null"
  // therefore yields a JSON null.
  return R"({"version":"1.0","added_tokens":)" + added + R"(,"normalizer":)" + normalizer + R"(,"pre_tokenizer":)" + preTokenizer +
         R"(,"post_processor":)" + post +
         R"(,"decoder":{"type":"WordPiece","prefix":"##"},"model":{"type":"WordPiece","unk_token":"[UNK]",)"
         R"("continuing_subword_prefix":"##","max_input_chars_per_word":100,"vocab":{)" +
         vocab + "}}}";
}

// With strip_accents null, accent removal follows lowercase, so "Café" becomes "cafe" (12) rather
// than "café" (15).
const std::string kBertNormalizer =
    R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})";
// The ids 2 and 3 written here must agree with the positions of "[CLS]" and "[SEP]" in
// kVocabulary.
const std::string kTemplate =
    R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},)"
    R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],"pair":[],)"
    R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},)"
    R"("[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})";

TEST(WordPieceTokenizerTest, EncodesLikeBert) {
  const WordPieceTokenizer tokenizer = WordPieceTokenizer::fromJson(wordPieceJson(kBertNormalizer, kTemplate));
  struct Case {
    std::string text;
    std::vector<std::int32_t> ids;
  };
  // In "helloworld" the piece "hello" matches, but no "##" entry continues it, so the word yields
  // a single 1 and not 4 followed by 1. The control-character text needs its explicit length of
  // 13, since the embedded NUL would otherwise end the string after "hel".
  const Case cases[] = {
      {"Hello, World!", {2, 4, 10, 5, 11, 3}},
      {"unaffable worlds", {2, 7, 8, 9, 5, 6, 3}},      // longest pieces first, "##" continuations
      {"Café", {2, 12, 3}},                             // accents stripped with lower-casing
      {"中文", {2, 13, 14, 3}},                         // ideographs become words of their own
      {"helloworld", {2, 1, 3}},                        // not spellable: the whole word is unknown
      {std::string("hel\0lo\x01\tworld", 13), {2, 4, 5, 3}},  // control characters go, tabs split
      {std::string(101, 's'), {2, 1, 3}},               // over 100 characters
      {"", {2, 3}},
      {"\xff" "hello", {2, 4, 3}},                      // invalid UTF-8 is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenizer.encode(c.text, true), c.ids);
  }
  // Without special tokens the 2 and 3 around the text disappear.
  EXPECT_EQ(tokenizer.encode("Hello", false), (std::vector<std::int32_t>{4}));
  EXPECT_EQ(tokenizer.tokenToID("[SEP]"), 3);
  // A missing token gives -1, not the unknown token's id 1.
  EXPECT_EQ(tokenizer.tokenToID("</s>"), -1);
}

// Added tokens come out of the text before normalization and word pieces, as
// the tokenizers library splits them: "[SEP]" inside a sentence keeps its id
// instead of becoming "[", "sep", "]".
TEST(WordPieceTokenizerTest, AddedTokensKeepTheirIds) {
  // Ids 3 and 1 repeat the vocabulary's own, while 16 to 19 continue after its last id, 15.
  const std::string added =
      R"([{"id":3,"content":"[SEP]","special":true,"normalized":false},)"
      R"({"id":1,"content":"[UNK]","special":true,"normalized":false},)"
      R"({"id":16,"content":"[MASK]","special":true,"normalized":false,"lstrip":true},)"
      R"({"id":17,"content":"hello world","special":false,"normalized":true},)"
      R"({"id":18,"content":"un","special":false,"normalized":false,"single_word":true},)"
      R"({"id":19,"content":"[SEP][SEP]","special":true,"normalized":false}])";
  const WordPieceTokenizer tokenizer =
      WordPieceTokenizer::fromJson(wordPieceJson(kBertNormalizer, kTemplate, R"({"type":"BertPreTokenizer"})", added));
  struct Case {
    std::string text;
    std::vector<std::int32_t> ids;
  };
  // The closing 3 in each row comes from the template; an earlier 3 is a matched "[SEP]". In
  // "[SEP][SEP][SEP]" both 3 and 19 match at the start, the longer one wins, and the remaining
  // "[SEP]" gives 3. "[sep]" falls apart into "[", "sep" and "]", each unknown, hence three 1s.
  const Case cases[] = {
      {"cafe [SEP] worlds", {2, 12, 3, 5, 6, 3}},
      {"cafe[SEP]cafe", {2, 12, 3, 12, 3}},        // inside a word too
      {"[sep]", {2, 1, 1, 1, 3}},                 // not normalized: the lower-case text is plain text
      {"cafe   [MASK]!", {2, 12, 16, 11, 3}},      // lstrip takes the spaces before it
      {"HELLO World, cafe", {2, 17, 10, 12, 3}},   // normalized: matched after lower-casing
      {"un unaffable", {2, 18, 7, 8, 9, 3}},       // single word: not inside "unaffable"
      {"[SEP][SEP][SEP]", {2, 19, 3, 3}},          // leftmost, then longest
      {"[UNK]中", {2, 1, 13, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenizer.encode(c.text, true), c.ids);
  }
  // A negative id is refused on loading; -1 is also what tokenToID returns for an absent token.
  EXPECT_THROW(WordPieceTokenizer::fromJson(wordPieceJson(kBertNormalizer, kTemplate, R"({"type":"BertPreTokenizer"})",
                                                          R"([{"id":-1,"content":"x"}])")),
               TokenizerError);
}

TEST(WordPieceTokenizerTest, NormalizerAndPostProcessorOptions) {
  // An explicit false overrides the link to lowercase: "Café" is lower-cased but keeps its accent,
  // giving 15.
  const std::string keepAccents =
      R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":false,"lowercase":true})";
  const std::string bertProcessing = R"({"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]})";
  EXPECT_EQ(WordPieceTokenizer::fromJson(wordPieceJson(keepAccents, bertProcessing)).encode("Café", true),
            (std::vector<std::int32_t>{2, 15, 3}));
  // With a null post-processor there are no special tokens to add, so asking for them still yields
  // just the word.
  EXPECT_EQ(WordPieceTokenizer::fromJson(wordPieceJson("null", "null")).encode("hello", true),
            (std::vector<std::int32_t>{4}));
  // Each row swaps one part of an otherwise accepted file, so the exception can be traced to that
  // part.
  for (const auto& [normalizer, post, pre] :
       {std::tuple{std::string(R"({"type":"NFC"})"), kTemplate, std::string(R"({"type":"BertPreTokenizer"})")},
        std::tuple{kBertNormalizer, std::string(R"({"type":"RobertaProcessing"})"),
                   std::string(R"({"type":"BertPreTokenizer"})")},
        std::tuple{kBertNormalizer, kTemplate, std::string(R"({"type":"Whitespace"})")}}) {
    EXPECT_THROW(WordPieceTokenizer::fromJson(wordPieceJson(normalizer, post, pre)), TokenizerError);
  }
  EXPECT_THROW(WordPieceTokenizer::fromJson(R"({"model":{"type":"BPE","vocab":{},"merges":[]}})"), TokenizerError);
}

TEST(WordPieceTokenizerTest, EmbeddingModelLoadsAWordPieceTokenizer) {
  tolvane::testing::TempDir dir("array-wordpiece");
  testing::writeTinyEncoder(dir.path(), false);
  nerrin::testing::write_binary_file((dir / "tokenizer.json").string(), wordPieceJson(kBertNormalizer, kTemplate));
  EXPECT_TRUE(WordPieceTokenizer::isWordPieceFile(dir / "tokenizer.json"));
  // The tokenizer file has to be in the directory before this call, which is given nothing but the
  // path.
  const auto model = TextEmbeddingModel::load(dir.path());
  EXPECT_FALSE(model->endOfSequenceID().has_value());  // padding with id 0, "[PAD]"
  const EmbeddingOutcome outcome = model->embed({"Hello, World!", "unaffable"}, EmbeddingPooling::meanNormalized);
  // "Hello, World!" makes 6 tokens and "unaffable" 5, special tokens included. Padding is not
  // counted; filling the shorter text up to 6 would make the total 12.
  EXPECT_EQ(outcome.tokenCount, 6 + 5);
  EXPECT_EQ(outcome.vectors.size(), 2u);
}

}  // namespace
}  // namespace tolvane::array
