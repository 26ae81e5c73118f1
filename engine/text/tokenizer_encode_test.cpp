/*
 * Checks the words and ids that tokenizers built from small JSON documents produce, from splitting
 * and normalizing to merge order and error messages. Each test loads a document with from_text and
 * compares the results of words, normalize or encode with exact expected values. In vocabularies
 * listed through bpe_model, a token's id is its position in the list, and the literal ids below
 * depend on that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/text/tokenizer.h"
#include "engine/text/tokenizer_test_support.h"

namespace nerrin {
namespace {

using namespace tokenizer_test;

const std::string kEncodeSpace = "\xE2\x96\x81";  // ▁

// Returns "encoded" when nothing is thrown, so a missing failure shows up as a mismatch with the
// expected message.
std::string encode_error(const Tokenizer& t, std::string_view text) {
  try {
    t.encode(text, false);
  } catch (const Error& e) {
    return e.what();
  }
  return "encoded";
}

// Spells ids out as text, so that expectations need not depend on how the vocabulary is numbered.
std::vector<std::string> token_texts(const Tokenizer& t, const std::vector<int>& ids) {
  std::vector<std::string> out;
  for (int id : ids) out.push_back(t.id_to_token(id));
  return out;
}

TEST(TokenizerEncodeTest, ByteLevelWordsGetAPrefixSpace) {
  const Tokenizer t = from_text(byte_level_bpe_json(300));
  EXPECT_EQ(t.words("hello"), (std::vector<std::string>{"\xC4\xA0hello"}));
  EXPECT_EQ(t.words("hello world"), (std::vector<std::string>{"\xC4\xA0hello", "\xC4\xA0world"}));
  // The byte-level alphabet writes a space as C4 A0 and a newline as C4 8A. Only words that had a
  // space before them, or were given one, carry the mark, so "'s" and "!" have none.
  EXPECT_EQ(t.words("it's 42!\n"), (std::vector<std::string>{"\xC4\xA0it", "'s", "\xC4\xA0" "42", "!", "\xC4\x8A"}));
  EXPECT_TRUE(t.words("").empty());
  // The trained table spells its most frequent words as single tokens.
  EXPECT_EQ(token_texts(t, t.encode("hello world", false)),
            (std::vector<std::string>{"\xC4\xA0hello", "\xC4\xA0world"}));
}

TEST(TokenizerEncodeTest, ByteLevelCoversEveryByteAndSpecialTokens) {
  const Tokenizer t = from_text(byte_level_bpe_json(300));
  const int eot = t.token_to_id("<|endoftext|>");
  ASSERT_GT(eot, 255);
  // Bytes outside the vocabulary's merges fall back to their single characters.
  const std::vector<int> ids = t.encode("\xE2\x82\xAC", false);
  // The prefix space comes first, followed by one token for each of the three bytes E2, 82 and AC,
  // spelled as U+00E2, U+0124 and U+00AC.
  EXPECT_EQ(token_texts(t, ids), (std::vector<std::string>{"\xC4\xA0", "\xC3\xA2", "\xC4\xA4", "\xC2\xAC"}));
  // Special tokens are cut out before pre-tokenization; the rest still gets a prefix space.
  const std::vector<int> framed = t.encode("<|endoftext|>hello<|endoftext|>", false);
  // A fatal assertion, because the lines below index into the vector.
  ASSERT_EQ(framed.size(), 3u);
  EXPECT_EQ(framed[0], eot);
  EXPECT_EQ(t.id_to_token(framed[1]), "\xC4\xA0hello");
  EXPECT_EQ(framed[2], eot);
}

TEST(TokenizerEncodeTest, SentencePieceWithNormalizersAndByteFallback) {
  const Tokenizer t = from_text(sentencepiece_json());
  const int hello = t.token_to_id(kEncodeSpace + "Hello");
  const int world = t.token_to_id(kEncodeSpace + "world");
  // The normalizer adds the leading mark and replaces the space, so both words start with a mark
  // before any splitting happens.
  EXPECT_EQ(t.normalize("Hello world"), kEncodeSpace + "Hello" + kEncodeSpace + "world");
  EXPECT_EQ(t.normalize(""), "");
  EXPECT_EQ(t.encode("Hello world", false), (std::vector<int>{hello, world}));
  EXPECT_EQ(t.encode("Hello world", true), (std::vector<int>{kBos, hello, world, kEos}));
  // The euro sign has no token of its own, so its three bytes are emitted separately, and the mark
  // before it stays a token by itself.
  EXPECT_EQ(t.encode("Hello \xE2\x82\xAC", false),
            (std::vector<int>{hello, t.token_to_id(kEncodeSpace), byte_token(0xE2), byte_token(0x82),
                              byte_token(0xAC)}));
  // The template ids are added even when there is no text between them.
  EXPECT_EQ(t.encode("", true), (std::vector<int>{kBos, kEos}));
  EXPECT_TRUE(t.encode("", false).empty());
  // Raw special tokens in the text become their ids.
  EXPECT_EQ(t.encode("<s>Hello</s>", false), (std::vector<int>{kBos, hello, kEos}));
}

TEST(TokenizerEncodeTest, MetaspacePrependSchemes) {
  const Tokenizer first = from_text(metaspace_json("first"));
  const int hello = first.token_to_id(kEncodeSpace + "Hello");
  // What the merges leave of "Hello" when no mark precedes it. Comparing against these ids shows
  // whether a mark was prepended.
  const std::vector<int> bare_hello = {first.token_to_id("H"), first.token_to_id("e"), first.token_to_id("llo")};
  EXPECT_EQ(first.words("Hello world"), (std::vector<std::string>{kEncodeSpace + "Hello", kEncodeSpace + "world"}));
  EXPECT_EQ(first.encode("Hello", false), (std::vector<int>{hello}));
  // After a special token the text is not the first word, so nothing is prepended.
  std::vector<int> expected = {kBos};
  expected.insert(expected.end(), bare_hello.begin(), bare_hello.end());
  EXPECT_EQ(first.encode("<s>Hello", false), expected);

  const Tokenizer always = from_text(metaspace_json("always"));
  // With "always", the text after a special token gets its mark too, unlike with "first" above.
  EXPECT_EQ(always.encode("<s>Hello", false), (std::vector<int>{kBos, hello}));
  const Tokenizer never = from_text(metaspace_json("never"));
  EXPECT_EQ(never.encode("Hello", false), bare_hello);
  // Each space becomes a mark that opens a new word, so of two spaces the first stands alone and
  // the second joins "b".
  EXPECT_EQ(never.words("a  b"), (std::vector<std::string>{"a", kEncodeSpace, kEncodeSpace + "b"}));
}

// pattern is pasted in as raw JSON, so callers pass a whole object with a String or Regex key,
// while behavior is a bare name that gets quoted here.
std::string split_tokenizer(const std::string& pattern, const std::string& behavior) {
  return "{\"model\":" + bpe_model({"a", "b", "-"}, {}) +
         ",\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":" + pattern + ",\"behavior\":\"" + behavior +
         "\",\"invert\":false}}";
}

TEST(TokenizerEncodeTest, SplitBehaviors) {
  struct Case {
    std::string behavior;
    std::vector<std::string> words;
  };
  // The expected pieces of "a--b", where the two dashes are separate, adjacent matches. Contiguous
  // joins them into one word, Isolated keeps them apart, and the two Merged behaviors attach each
  // dash to the piece before or after it.
  const std::vector<Case> cases = {
      {"Removed", {"a", "b"}},
      {"Isolated", {"a", "-", "-", "b"}},
      {"MergedWithPrevious", {"a-", "-", "b"}},
      {"MergedWithNext", {"a", "-", "-b"}},
      {"Contiguous", {"a", "--", "b"}},
  };
  for (const Case& c : cases) {
    // Literal and regex patterns take different split functions in pre_tokenize, so each case runs
    // through both and must give the same words.
    EXPECT_EQ(from_text(split_tokenizer("{\"String\":\"-\"}", c.behavior)).words("a--b"), c.words) << c.behavior;
    EXPECT_EQ(from_text(split_tokenizer("{\"Regex\":\"-\"}", c.behavior)).words("a--b"), c.words) << c.behavior;
  }
  // A pattern that can match nothing yields no empty words and does not loop.
  EXPECT_EQ(from_text(split_tokenizer("{\"Regex\":\"-*\"}", "Isolated")).words("a--b"),
            (std::vector<std::string>{"a", "--", "b"}));
  // Empty matches still cut the word.
  EXPECT_EQ(from_text(split_tokenizer("{\"Regex\":\"x*\"}", "Removed")).words("ab"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(TokenizerEncodeTest, RegexSplitUsesByteOffsetsOfCodePoints) {
  const std::string json = "{\"model\":" + bpe_model({"a"}, {}) +
                           ",\"pre_tokenizer\":{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\","
                           "\"pattern\":{\"Regex\":\"\\\\p{L}+\"},\"behavior\":\"Isolated\"},{\"type\":\"ByteLevel\","
                           "\"add_prefix_space\":false,\"use_regex\":false}]}}";
  const Tokenizer t = from_text(json);
  // The letters before the space are three code points but five bytes. A cut at offset 3 would
  // fall inside the word, so the match must be converted to byte offsets. The ByteLevel step has
  // its own regex off and only respells the pieces, which turns C3 A9 into C3 83 C2 A9.
  EXPECT_EQ(t.words("\xC3\xA9t\xC3\xA9 1"), (std::vector<std::string>{"\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9", "\xC4\xA0" "1"}));
}

TEST(TokenizerEncodeTest, LongestAddedTokenWins) {
  const std::string json = "{\"model\":" + bpe_model({"a", "b", "x"}, {}) +
                           ",\"added_tokens\":["
                           "{\"id\":3,\"content\":\"<a>\",\"special\":true},"
                           "{\"id\":4,\"content\":\"<a>b\",\"special\":true},"
                           "{\"id\":5,\"content\":\"ab\",\"special\":false}]}";
  const Tokenizer t = from_text(json);
  // "<a>b" beats its own prefix "<a>", and the scan resumes right after it, where "ab" matches.
  EXPECT_EQ(t.encode("<a>bab", false), (std::vector<int>{4, 5}));
  EXPECT_EQ(t.encode("<a>a", false), (std::vector<int>{3, 0}));
  // "ab" is not a single-word token, so the letters on either side do not prevent the match.
  EXPECT_EQ(t.encode("xabx", false), (std::vector<int>{2, 5, 2}));
  // The bad byte lies after a valid token, yet the whole call fails, because validation covers all
  // the text before the scan starts.
  EXPECT_EQ(encode_error(t, "<a>\xFF<a>"), "nerrin: tokenizer: input is not valid UTF-8");
  // A three-byte character cut off after its second byte is also rejected.
  EXPECT_EQ(encode_error(t, "x\xE2\x82"), "nerrin: tokenizer: input is not valid UTF-8");
}

TEST(TokenizerEncodeTest, NormalizedAddedTokensMatchNormalizedText) {
  const std::string json =
      "{\"model\":" + bpe_model({"a", "b", "_"}, {}) +
      ",\"normalizer\":{\"type\":\"Replace\",\"pattern\":{\"String\":\" \"},\"content\":\"_\"},"
      "\"added_tokens\":[{\"id\":3,\"content\":\"a b\",\"special\":false}]}";
  const Tokenizer t = from_text(json);
  // The text becomes "ba_b_a", and the token, whose content is normalized as well, is found as
  // "a_b". That leaves "b" before it and "_", "a" after it.
  EXPECT_EQ(t.encode("ba b a", false), (std::vector<int>{1, 3, 2, 0}));
  // Text that already contains the normalized form matches without any replacement.
  EXPECT_EQ(t.encode("a_b", false), (std::vector<int>{3}));
}

// The ids are 0 for "<unk>", 1 for "a", 2 for C3 and 3 for A9. With with_unk false, "<unk>" stays
// in the vocabulary but is not declared as the unknown token.
std::string unknown_tokenizer(bool fuse_unk, bool byte_fallback, bool with_unk) {
  // "a" and the byte tokens of "é" (C3 A9) are known; "ü" (C3 BC) has one byte token missing.
  return "{\"model\":" +
         bpe_model({"<unk>", "a", "<0xC3>", "<0xA9>"}, {},
                   std::string(",\"fuse_unk\":") + (fuse_unk ? "true" : "false") +
                       ",\"byte_fallback\":" + (byte_fallback ? "true" : "false") +
                       (with_unk ? ",\"unk_token\":\"<unk>\"" : "")) +
         "}";
}

TEST(TokenizerEncodeTest, UnknownCharactersAndByteFallback) {
  struct Case {
    bool fuse_unk;
    bool byte_fallback;
    std::string text;
    std::vector<int> ids;
  };
  // "ü" has a token for C3 but none for BC, so it becomes one unknown token rather than a byte
  // token plus an unknown. In the case with "z", the fused run "üz" is still pending when "é"
  // emits 2 and 3, and it comes out as 0 only when the known "a" arrives.
  const std::vector<Case> cases = {
      {false, true, "a\xC3\xA9", {1, 2, 3}},
      {false, false, "a\xC3\xA9", {1, 0}},
      {false, true, "\xC3\xBC\xC3\xBC" "a", {0, 0, 1}},
      {true, true, "\xC3\xBC\xC3\xBC" "a", {0, 1}},
      // Byte tokens do not end a pending unknown run, which is emitted after them.
      {true, true, "\xC3\xBCz\xC3\xA9" "a", {2, 3, 0, 1}},
      {true, false, "\xC3\xBC" "a\xC3\xBC", {0, 1, 0}},
  };
  for (const Case& c : cases) {
    const Tokenizer t = from_text(unknown_tokenizer(c.fuse_unk, c.byte_fallback, true));
    EXPECT_EQ(t.encode(c.text, false), c.ids) << c.text;
  }
  EXPECT_EQ(encode_error(from_text(unknown_tokenizer(false, true, false)), "a\xC3\xBC"),
            "nerrin: tokenizer: character is not in the vocabulary and there is no unk_token");
}

TEST(TokenizerEncodeTest, IgnoreMergesUsesWholeWordTokens) {
  // "abc" is in the vocabulary but no merge builds it.
  const std::vector<std::string> tokens = {"a", "b", "c", "ab", "abc"};
  const MergeList merges = {{"a", "b"}};
  // Merging joins "a" and "b" into id 3 and then stops, which leaves "c" as id 2.
  EXPECT_EQ(from_text("{\"model\":" + bpe_model(tokens, merges) + "}").encode("abc", false), (std::vector<int>{3, 2}));
  EXPECT_EQ(from_text("{\"model\":" + bpe_model(tokens, merges, ",\"ignore_merges\":true") + "}").encode("abc", false),
            (std::vector<int>{4}));
}

// A merge's rank follows from its place in the list, so reordering the same pairs changes the
// result.
TEST(TokenizerEncodeTest, MergeOrderByRankThenLeftmost) {
  struct Case {
    MergeList merges;
    std::string word;
    std::vector<std::string> tokens;
  };
  const std::vector<std::string> vocab = {"a", "b", "aa", "ab", "ba", "aaa", "aab", "aaaa"};
  // In "abab", "b a" ranks first and joins positions 1 and 2. Both queued "a b" entries are then
  // stale: position 0 is now followed by "ba", and position 2 has been merged away. In "aaaa", the
  // second merge is possible only because each merge queues the new pairs beside it.
  const std::vector<Case> cases = {
      {{{"a", "a"}}, "aaa", {"aa", "a"}},                        // leftmost pair first
      {{{"a", "a"}, {"aa", "aa"}}, "aaaa", {"aaaa"}},
      {{{"a", "b"}, {"a", "a"}}, "aab", {"a", "ab"}},             // rank beats position
      {{{"a", "a"}, {"a", "b"}}, "aab", {"aa", "b"}},
      {{{"b", "a"}, {"a", "b"}, {"a", "a"}}, "abab", {"a", "ba", "b"}},
      {{{"a", "a"}, {"aa", "b"}}, "aab", {"aab"}},
  };
  for (const Case& c : cases) {
    const Tokenizer t = from_text("{\"model\":" + bpe_model(vocab, c.merges) + "}");
    EXPECT_EQ(token_texts(t, t.encode(c.word, false)), c.tokens) << c.word;
  }
}

TEST(TokenizerEncodeTest, NfcNormalizer) {
  const std::string json = "{\"model\":" + bpe_model({"\xC3\xA9", "e", "\xCC\x81"}, {}) +
                           ",\"normalizer\":{\"type\":\"NFC\"}}";
  const Tokenizer t = from_text(json);
  // "e" followed by U+0301 composes to the single character with id 0. Without the normalizer, the
  // two would match ids 1 and 2.
  EXPECT_EQ(t.encode("e\xCC\x81", false), (std::vector<int>{0}));
}

}  // namespace
}  // namespace nerrin
