/*
 * Exercises loading from JSON text: the exact refusal messages, the options that are accepted, and
 * what loaded merges, added tokens and templates do to encode and decode. Helpers here paste JSON
 * fragments around a five-token vocabulary or a hand-written model. The text then goes to
 * load_error, which gives the error message or "loaded", or to from_text, which gives a tokenizer
 * to query. One test reads this process's memory from /proc and so depends on Linux, and the last
 * one drives the trie without loading anything.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/text/tokenizer.h"
#include "engine/text/tokenizer_test_support.h"

namespace nerrin {
namespace {

using namespace tokenizer_test;

// A token's index is its id, so "ab" is 2 and "c" is 3, and expected ids below depend on this
// order. With five entries, the first new added token must have id 5.
const std::vector<std::string> kTokens = {"a", "b", "ab", "c", "<0x41>"};
const MergeList kMerges = {{"a", "b"}};

// A tokenizer file of the small vocabulary with the given members.
std::string file_with(const std::string& members, const std::string& model_extra = "") {
  // The two arguments are spliced differently. model_extra lands inside the model object and must
  // bring its own leading comma; members lands beside the model and gets its comma here, or none
  // when it is empty.
  return "{\"model\":" + bpe_model(kTokens, kMerges, model_extra) + (members.empty() ? "" : "," + members) + "}";
}

// For models that bpe_model cannot write, such as one without merges or with merges as pairs.
std::string model_only(const std::string& model) { return "{\"model\":" + model + "}"; }

// Resident memory of this process now.
std::size_t resident_bytes() {
  // The second field of statm is the resident size in pages, so it is multiplied by the page size.
  // If the file cannot be opened, the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(TokenizerLoadTest, RefusalsAndTheirMessages) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The braces are left out so that a case can put other members before or after the vocabulary.
  const std::string vocab = "\"vocab\":{\"a\":0,\"b\":1,\"ab\":2}";
  // Each message is compared in full, including those raised by the JSON and regex code. For the
  // ids, 16777216 is one past the largest accepted, and 2147483648 would turn negative if it were
  // narrowed before the check. Of the two merges that name missing tokens, "a c" lacks one of its
  // parts, while "b a" has both parts but no "ba".
  const std::vector<Case> cases = {
      {"{}", "nerrin: json: missing key 'model'"},
      {model_only("{\"type\":\"WordPiece\"," + vocab + ",\"merges\":[]}"),
       "nerrin: tokenizer: unsupported model 'WordPiece'"},
      {file_with("", ",\"continuing_subword_prefix\":\"##\""),
       "nerrin: tokenizer: BPE continuing_subword_prefix is not supported"},
      {file_with("", ",\"end_of_word_suffix\":\"</w>\""), "nerrin: tokenizer: BPE end_of_word_suffix is not supported"},
      {file_with("", ",\"dropout\":0.0"), "nerrin: tokenizer: BPE dropout is not supported"},
      {file_with("", ",\"dropout\":0.1"), "nerrin: tokenizer: BPE dropout is not supported"},
      {file_with("", ",\"unk_token\":\"<unk>\""), "nerrin: tokenizer: unk_token is not in the vocabulary"},
      {model_only("{" + vocab + "}"), "nerrin: json: missing key 'merges'"},
      {model_only("{\"merges\":[]}"), "nerrin: json: missing key 'vocab'"},
      {model_only("{" + vocab + ",\"merges\":[\"ab\"]}"), "nerrin: tokenizer: malformed merge 'ab'"},
      {model_only("{" + vocab + ",\"merges\":[\"\"]}"), "nerrin: tokenizer: malformed merge ''"},
      {model_only("{" + vocab + ",\"merges\":[[\"a\"]]}"), "nerrin: tokenizer: malformed merge"},
      {model_only("{" + vocab + ",\"merges\":[[\"a\",\"b\",\"c\"]]}"), "nerrin: tokenizer: malformed merge"},
      {model_only("{" + vocab + ",\"merges\":[\"a c\"]}"),
       "nerrin: tokenizer: merge 'a c' refers to tokens outside the vocabulary"},
      {model_only("{" + vocab + ",\"merges\":[\"b a\"]}"),
       "nerrin: tokenizer: merge 'b a' refers to tokens outside the vocabulary"},
      {model_only("{\"vocab\":{\"a\":-1},\"merges\":[]}"),
       "nerrin: tokenizer: vocabulary token 'a' has an id outside 0 to 16777215"},
      {model_only("{\"vocab\":{\"a\":0,\"b\":16777216},\"merges\":[]}"),
       "nerrin: tokenizer: vocabulary token 'b' has an id outside 0 to 16777215"},
      {model_only("{\"vocab\":{\"a\":2147483648},\"merges\":[]}"),
       "nerrin: tokenizer: vocabulary token 'a' has an id outside 0 to 16777215"},
      {file_with("\"normalizer\":{\"type\":\"Lowercase\"}"), "tokenizer: unsupported normalizer 'Lowercase'"},
      {file_with("\"normalizer\":{\"type\":\"Replace\",\"pattern\":{\"Regex\":\" +\"},\"content\":\" \"}"),
       "nerrin: tokenizer: only String patterns are supported for Replace"},
      {file_with("\"pre_tokenizer\":{\"type\":\"Whitespace\"}"), "tokenizer: unsupported pre_tokenizer 'Whitespace'"},
      {file_with("\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"String\":\"-\"},\"behavior\":\"Removed\","
                 "\"invert\":true}"),
       "nerrin: tokenizer: inverted Split is not supported"},
      {file_with("\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"String\":\"\"},\"behavior\":\"Removed\"}"),
       "nerrin: tokenizer: empty Split pattern"},
      {file_with("\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"Glob\":\"-\"},\"behavior\":\"Removed\"}"),
       "nerrin: tokenizer: only String patterns are supported for Split"},
      {file_with("\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"String\":\"-\"},\"behavior\":\"Shuffled\"}"),
       "tokenizer: unsupported Split behavior 'Shuffled'"},
      {file_with("\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"Regex\":\"*\"},\"behavior\":\"Isolated\"}"),
       "regex: nothing to repeat at offset 1 in /*/"},
      // A pattern that could fail on long input is refused when loading, not when encoding.
      {file_with("\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"Regex\":\"(?:ab)+\"},\"behavior\":\"Isolated\"}"),
       "regex: unbounded repeat of a group is not supported at offset 7 in /(?:ab)+/"},
      {file_with("\"pre_tokenizer\":{\"type\":\"Metaspace\",\"replacement\":\"\"}"),
       "nerrin: tokenizer: Metaspace replacement must not be empty"},
      {file_with("\"post_processor\":{\"type\":\"RobertaProcessing\"}"),
       "nerrin: tokenizer: unsupported post_processor 'RobertaProcessing'"},
      {file_with("\"decoder\":{\"type\":\"WordPiece\"}"), "tokenizer: unsupported decoder 'WordPiece'"},
      {file_with("\"decoder\":{\"type\":\"Replace\",\"pattern\":{\"Regex\":\"x\"},\"content\":\"y\"}"),
       "nerrin: tokenizer: only String patterns are supported for Replace decoder"},
      {file_with("\"decoder\":{\"type\":\"Strip\",\"content\":\"ab\",\"start\":1,\"stop\":0}"),
       "nerrin: tokenizer: Strip content must be one character"},
      {file_with("\"decoder\":{\"type\":\"Strip\",\"content\":\"\",\"start\":1,\"stop\":0}"),
       "nerrin: tokenizer: Strip content must be one character"},
      {file_with("\"decoder\":{\"type\":\"Strip\",\"content\":\"\\u2581\\u2581\",\"start\":1,\"stop\":0}"),
       "nerrin: tokenizer: Strip content must be one character"},
      {file_with("\"decoder\":{\"type\":\"Strip\",\"content\":\" \",\"start\":1}"), "nerrin: json: missing key 'stop'"},
  };
  // The loop goes on after a mismatch, so the JSON is printed to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(load_error(c.json), c.message) << c.json;
}

TEST(TokenizerLoadTest, AcceptedModelOptions) {
  // Null and empty values count as unset, unlike the dropout of 0.0 refused above. The last entry
  // names "c" as unk_token because that token must be in the vocabulary.
  for (const std::string& extra : {std::string(",\"dropout\":null"), std::string(",\"continuing_subword_prefix\":\"\""),
                                   std::string(",\"end_of_word_suffix\":null"), std::string(",\"unk_token\":null"),
                                   std::string(",\"unk_token\":\"c\",\"byte_fallback\":true,\"fuse_unk\":true")}) {
    EXPECT_EQ(load_error(file_with("", extra)), "loaded") << extra;
  }
  // A model without "type" is a BPE model.
  EXPECT_EQ(load_error(model_only("{\"vocab\":{\"a\":0},\"merges\":[]}")), "loaded");
  // An explicit null section must behave like one that is left out.
  EXPECT_EQ(load_error(file_with("\"normalizer\":null,\"pre_tokenizer\":null,\"post_processor\":null,\"decoder\":null,"
                                 "\"added_tokens\":null")),
            "loaded");
  // The escape decodes to three bytes but one character, which is what Strip asks for. The refused
  // case above has the same character twice.
  EXPECT_EQ(load_error(file_with("\"decoder\":{\"type\":\"Strip\",\"content\":\"\\u2581\",\"start\":1,\"stop\":0}")),
            "loaded");
}

TEST(TokenizerLoadTest, MergesAsStringsAndAsPairsAreTheSame) {
  // The second merge consumes the result of the first, so the two forms must agree on order as
  // well as content: a b c becomes ab c and then abc, id 4.
  const std::string vocab = "\"vocab\":{\"a\":0,\"b\":1,\"c\":2,\"ab\":3,\"abc\":4}";
  const Tokenizer strings = from_text(model_only("{" + vocab + ",\"merges\":[\"a b\",\"ab c\"]}"));
  const Tokenizer pairs = from_text(model_only("{" + vocab + ",\"merges\":[[\"a\",\"b\"],[\"ab\",\"c\"]]}"));
  for (const char* word : {"abc", "ab", "cab", "bca"}) EXPECT_EQ(strings.encode(word, false), pairs.encode(word, false));
  // Equality alone would also hold if both forms lost their merges, so one result is pinned to its
  // value.
  EXPECT_EQ(strings.encode("abc", false), (std::vector<int>{4}));
}

TEST(TokenizerLoadTest, LaterDuplicateMergeReplacesEarlierOne) {
  // "a b" first gives "ab"; its repetition at a later rank now loses to "b c".
  const std::string vocab = "\"vocab\":{\"a\":0,\"b\":1,\"c\":2,\"ab\":3,\"bc\":4}";
  const Tokenizer once = from_text(model_only("{" + vocab + ",\"merges\":[\"a b\",\"b c\"]}"));
  // The repeat moves "a b" from rank 0 to rank 2, behind "b c" at rank 1. So abc is now cut as a
  // and bc, ids 0 and 4, where the single listing gives ab and c, ids 3 and 2.
  const Tokenizer twice = from_text(model_only("{" + vocab + ",\"merges\":[\"a b\",\"b c\",\"a b\"]}"));
  EXPECT_EQ(once.encode("abc", false), (std::vector<int>{3, 2}));
  EXPECT_EQ(twice.encode("abc", false), (std::vector<int>{0, 4}));
}

// Gives t0 to t99 the ids 0 to 99, so the first id free for a new added token is 100.
std::string hundred_tokens() {
  std::string vocab;
  for (int i = 0; i < 100; ++i) vocab += (i ? "," : "") + quote("t" + std::to_string(i)) + ":" + std::to_string(i);
  return vocab;
}

// The last argument holds further members and must start with its own comma. Flags left out take
// the loader's defaults.
std::string added(const std::string& content, long long id, const std::string& more = "") {
  return "{\"content\":" + quote(content) + ",\"id\":" + std::to_string(id) + more + "}";
}

TEST(TokenizerLoadTest, AddedTokenIdsFollowTheVocabulary) {
  const std::string model = "{\"vocab\":{" + hundred_tokens() + "},\"merges\":[]}";
  auto with_added = [&](const std::string& tokens) {
    return "{\"model\":" + model + ",\"added_tokens\":[" + tokens + "]}";
  };
  // t7 is already in the vocabulary and keeps id 7 without disturbing the count, so <new2> follows
  // <new1> at 101. The next checks change one id at a time and expect the id the rule would have
  // given.
  EXPECT_EQ(load_error(with_added(added("<new1>", 100) + "," + added("t7", 7) + "," + added("<new2>", 101))), "loaded");
  EXPECT_EQ(load_error(with_added(added("<new1>", 100) + "," + added("t7", 7) + "," + added("<new2>", 102))),
            "nerrin: tokenizer: added token '<new2>' has id 102 but tokenizers would assign 101");
  EXPECT_EQ(load_error(with_added(added("<new1>", 5))),
            "nerrin: tokenizer: added token '<new1>' has id 5 but tokenizers would assign 100");
  EXPECT_EQ(load_error(with_added(added("t7", 8))),
            "nerrin: tokenizer: added token 't7' has id 8 but tokenizers would assign 7");

  const Tokenizer t =
      from_text(with_added(added("<new1>", 100, ",\"special\":true") + "," + added("t7", 7) + "," + added("<new2>", 101)));
  EXPECT_EQ(t.id_to_token(100), "<new1>");
  EXPECT_EQ(t.id_to_token(101), "<new2>");
  EXPECT_EQ(t.token_to_id("<new2>"), 101);
  EXPECT_EQ(t.token_to_id("t7"), 7);
  // The second argument drops special tokens. Only id 100 was marked special, so t7 and <new2>
  // remain.
  EXPECT_EQ(t.decode({100, 7, 101}, true), "t7<new2>");
}

// One far id in the vocabulary costs one entry, not memory for every id below it.
TEST(TokenizerLoadTest, SparseIdsCostOnlyTheTokensPresent) {
  // The far id is the largest one accepted. The vocabulary still has only four entries, so the new
  // added token belongs at 4 and not after the far id.
  const std::string model = "{\"vocab\":{\"a\":0,\"b\":1,\"ab\":2,\"far\":16777215},\"merges\":[\"a b\"]}";
  const std::string text = "{\"model\":" + model + ",\"added_tokens\":[" + added("<new>", 4) + "]}";
  const std::size_t before = resident_bytes();
  const Tokenizer t = from_text(text);
  // The bound is 64 MiB, which a table with just four bytes for each of the 2^24 possible ids
  // would already reach.
  EXPECT_LT(resident_bytes() - before, std::size_t{64} << 20);
  EXPECT_EQ(t.id_to_token(16777215), "far");
  EXPECT_EQ(t.id_to_token(4), "<new>");
  EXPECT_EQ(t.token_to_id("far"), 16777215);
  // Ids 3 and 16777214 belong to no token and add nothing to the text, one in the low gap and one
  // just below the far id.
  EXPECT_EQ(t.decode({0, 1, 16777215, 3, 16777214, 4}, false), "abfar<new>");
  EXPECT_EQ(t.encode("ab", false), std::vector<int>{2});
  EXPECT_EQ(load_error("{\"model\":" + model + ",\"added_tokens\":[" + added("<new>", 5) + "]}"),
            "nerrin: tokenizer: added token '<new>' has id 5 but tokenizers would assign 4");
}

TEST(TokenizerLoadTest, AddedTokenRefusals) {
  struct Case {
    std::string tokens;
    std::string message;
  };
  // Each case has a single fault. The empty content comes with the right id 5, and the second x
  // has id 6, the next one due, so only the duplicate check can refuse it.
  const std::vector<Case> cases = {
      {added("", 5), "nerrin: tokenizer: malformed added token"},
      {added("x", -1), "nerrin: tokenizer: malformed added token"},
      {added("x", 5) + "," + added("x", 6), "nerrin: tokenizer: duplicate added token 'x'"},
      {"{\"id\":5}", "nerrin: json: missing key 'content'"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(file_with("\"added_tokens\":[" + c.tokens + "]")), c.message);
}

TEST(TokenizerLoadTest, AddedTokenThatNormalizesToNothing) {
  // This normalizer deletes "~", so a token made of that character alone is left with an empty
  // key. The string ends in a comma because added_tokens follows it.
  const std::string normalizer =
      "\"normalizer\":{\"type\":\"Replace\",\"pattern\":{\"String\":\"~\"},\"content\":\"\"},";
  EXPECT_EQ(load_error(file_with(normalizer + "\"added_tokens\":[" + added("~", 5) + "]")),
            "nerrin: tokenizer: added token '~' normalizes to nothing");
  // With normalized set to false the token is stored under its raw text, so it no longer matters
  // that the normalizer would erase it.
  EXPECT_EQ(load_error(file_with(normalizer + "\"added_tokens\":[" + added("~", 5, ",\"normalized\":false") + "]")),
            "loaded");
  // Special tokens are not normalized unless asked to be.
  EXPECT_EQ(load_error(file_with(normalizer + "\"added_tokens\":[" + added("~", 5, ",\"special\":true") + "]")),
            "loaded");
}

TEST(TokenizerLoadTest, TemplateProcessing) {
  // </s> stands for two ids to show that one template piece may add several. The ids reuse entries
  // of the small vocabulary, where 2 is also "ab".
  const std::string specials =
      "\"special_tokens\":{\"<s>\":{\"id\":\"<s>\",\"ids\":[1]},\"</s>\":{\"id\":\"</s>\",\"ids\":[2,3]}}";
  auto processor = [&](const std::string& single) {
    return file_with("\"post_processor\":{\"type\":\"TemplateProcessing\",\"single\":[" + single + "]," + specials +
                     "}");
  };
  const std::string bos = "{\"SpecialToken\":{\"id\":\"<s>\",\"type_id\":0}}";
  const std::string eos = "{\"SpecialToken\":{\"id\":\"</s>\",\"type_id\":0}}";
  const std::string a = "{\"Sequence\":{\"id\":\"A\",\"type_id\":0}}";
  const Tokenizer t = from_text(processor(bos + "," + a + "," + eos));
  // The first 2 is the text "ab" itself; 1 comes from the prefix, and the final 2 and 3 from the
  // suffix.
  EXPECT_EQ(t.encode("ab", true), (std::vector<int>{1, 2, 2, 3}));
  // An empty text still gets its prefix and suffix.
  EXPECT_EQ(t.encode("", true), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t.encode("ab", false), (std::vector<int>{2}));
  EXPECT_EQ(load_error(processor(bos + "," + eos)), "nerrin: tokenizer: template has no $A sequence");
  EXPECT_EQ(load_error(processor(bos + ",{\"Sequence\":{\"id\":\"B\",\"type_id\":0}}")),
            "nerrin: tokenizer: unsupported template sequence");
  EXPECT_EQ(load_error(processor("{\"SpecialToken\":{\"id\":\"<x>\",\"type_id\":0}}," + a)),
            "nerrin: json: missing key '<x>'");

  // The ByteLevel processor adds no ids, so the result comes from the template alone. It has
  // nothing before the sequence, which leaves "c" as 3 followed by 2 and 3.
  const Tokenizer sequence = from_text(file_with(
      "\"post_processor\":{\"type\":\"Sequence\",\"processors\":[{\"type\":\"ByteLevel\"},{\"type\":"
      "\"TemplateProcessing\",\"single\":[" +
      a + "," + eos + "]," + specials + "}]}"));
  EXPECT_EQ(sequence.encode("c", true), (std::vector<int>{3, 2, 3}));
}

TEST(TokenizerLoadTest, LoadReadsTheFile) {
  const std::string path = testing::TempDir() + "/tokenizer_load_test.json";
  {
    // The inner scope closes the stream, so the content is flushed to disk before load reads it.
    std::ofstream out(path, std::ios::binary);
    out << sentencepiece_json();
  }
  const Tokenizer t = Tokenizer::load(path);
  // The normalizer puts U+2581 in front of the text and in place of the space, so both words are
  // found in their marked form.
  EXPECT_EQ(t.encode("Hello world", true), (std::vector<int>{kBos, t.token_to_id("\xE2\x96\x81Hello"),
                                                               t.token_to_id("\xE2\x96\x81world"), kEos}));
  std::remove(path.c_str());
  // With the file gone, the same path must raise the project's Error.
  EXPECT_THROW(Tokenizer::load(path), Error);
}

TEST(TokenizerTrieTest, LongestMatchAndOverwrite) {
  Tokenizer::Trie trie;
  EXPECT_TRUE(trie.empty());
  trie.insert("<|a|>", 0);
  trie.insert("<|a|>b", 1);
  trie.insert("<|", 2);
  // Inserting the same key again replaces its value, so "<|" now stands for 3.
  trie.insert("<|", 3);
  EXPECT_FALSE(trie.empty());
  std::size_t end = 99;
  // The search starts at offset 1 and prefers "<|a|>b" to its two shorter prefixes. The end is an
  // offset into the whole text, 1 plus 6, and not the length of the match.
  EXPECT_EQ(trie.longest_match("x<|a|>bc", 1, &end), 1);
  EXPECT_EQ(end, 7u);
  // The text stops before "<|a|>" is complete, so the result falls back to the longest finished
  // key, "<|", which ends at 2.
  EXPECT_EQ(trie.longest_match("<|a|", 0, &end), 3);
  EXPECT_EQ(end, 2u);
  end = 99;
  // Without a match the result is -1 and end is left untouched, which the value 99 makes visible.
  EXPECT_EQ(trie.longest_match("<x", 0, &end), -1);
  EXPECT_EQ(end, 99u);
}

}  // namespace
}  // namespace nerrin
