/*
 * Checks decoding, token lookup and the stable prefix on small tokenizers built from JSON strings.
 * The first tests pin the exact text for each decoder kind, including broken UTF-8 and ids without
 * text. The later ones pin how many leading ids may be released, and a randomized test then feeds
 * ids one at a time to confirm that released text agrees with decoding the whole list.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/text/tokenizer.h"
#include "engine/text/tokenizer_test_support.h"

namespace nerrin {
namespace {

using namespace tokenizer_test;

const std::string kSpace = "\xE2\x96\x81";          // ▁
const std::string kReplacement = "\xEF\xBF\xBD";    // U+FFFD

// A tokenizer over the given tokens (ids in order) with the given decoder.
Tokenizer with_decoder(const std::vector<std::string>& tokens, const std::string& decoder,
                       const std::string& added = "") {
  // Ids follow the position in tokens, so tests can name them as 0, 1, 2. With no added tokens the
  // key is left out of the JSON altogether.
  return from_text("{\"model\":" + bpe_model(tokens, {}) + ",\"decoder\":" + decoder +
                   (added.empty() ? "" : ",\"added_tokens\":[" + added + "]") + "}");
}

TEST(TokenizerDecodeTest, ByteLevel) {
  const Tokenizer t = from_text(byte_level_bpe_json(300));
  EXPECT_EQ(t.decode({}, false), "");
  // C4 A0 is the UTF-8 form of U+0120, the byte-level character for a space, which is why the
  // decoded words begin with one.
  const int hello = t.token_to_id("\xC4\xA0hello");
  const int world = t.token_to_id("\xC4\xA0world");
  ASSERT_GE(hello, 0);
  ASSERT_GE(world, 0);
  EXPECT_EQ(t.decode({hello, world}, false), " hello world");
  // Ids of byte-level characters are their bytes in this fixture.
  EXPECT_EQ(t.decode({0xE2}, false), kReplacement);
  // Three tokens, one byte each, make a single euro sign, which works only if bytes are joined
  // before they are repaired.
  EXPECT_EQ(t.decode({0xE2, 0x82, 0xAC}, false), "\xE2\x82\xAC");
  EXPECT_EQ(t.decode({0xE2, 0x82, 'a'}, false), kReplacement + "a");  // one U+FFFD for the truncated sequence
  // Neither continuation byte can begin a character, so each gets its own U+FFFD.
  EXPECT_EQ(t.decode({0x80, 0x80}, false), kReplacement + kReplacement);
  // Tokens outside the alphabet are copied as they are.
  const int eot = t.token_to_id("<|endoftext|>");
  EXPECT_EQ(t.decode({hello, eot}, false), " hello<|endoftext|>");
  EXPECT_EQ(t.decode({hello, eot}, true), " hello");
}

TEST(TokenizerDecodeTest, EncodeDecodeRoundTrip) {
  const Tokenizer byte_level = from_text(byte_level_bpe_json(300));
  const Tokenizer sentencepiece = from_text(sentencepiece_json());
  for (const std::string text : {"hello world", "the quick brown fox, again!", "na\xC3\xAFve caf\xC3\xA9",
                                 "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80\n\ttabs  and  spaces"}) {
    // The byte-level result gains a leading space that the input did not have.
    EXPECT_EQ(byte_level.decode(byte_level.encode(text, false), false), " " + text);
    // Special ids are added when encoding and skipped when decoding, so the text must come back
    // exactly.
    EXPECT_EQ(sentencepiece.decode(sentencepiece.encode(text, true), true), text);
  }
}

TEST(TokenizerDecodeTest, ByteFallback) {
  const Tokenizer t = from_text(sentencepiece_json());
  const int hello = t.token_to_id(kSpace + "Hello");
  EXPECT_EQ(t.decode({byte_token(0xE2), byte_token(0x82), byte_token(0xAC)}, false), "\xE2\x82\xAC");
  // One U+FFFD for each byte of the broken run, where the byte-level decoder gives one for the
  // same truncated sequence. Hello keeps its space because it is no longer at the start.
  EXPECT_EQ(t.decode({byte_token(0xE2), byte_token(0x82), hello}, false), kReplacement + kReplacement + " Hello");
  EXPECT_EQ(t.decode({hello, t.token_to_id(kSpace), byte_token(0xE2), byte_token(0x82), byte_token(0xAC)}, false),
            "Hello \xE2\x82\xAC");

  // Hex digits count in either case. The last token has the length and frame of a byte token but
  // no hex digits, so it stays ordinary text.
  const Tokenizer lower = with_decoder({"<0xe2>", "<0x82>", "<0xAC>", "x", "<0xzz>"}, "{\"type\":\"ByteFallback\"}");
  EXPECT_EQ(lower.decode({0, 1, 2, 3}, false), "\xE2\x82\xACx");
  EXPECT_EQ(lower.decode({4}, false), "<0xzz>");
}

TEST(TokenizerDecodeTest, MetaspaceDecoder) {
  const Tokenizer first = from_text(metaspace_json("first"));
  const int hello = first.token_to_id(kSpace + "Hello");
  const int world = first.token_to_id(kSpace + "world");
  EXPECT_EQ(first.decode({hello, world}, false), "Hello world");
  EXPECT_EQ(from_text(metaspace_json("always")).decode({hello, world}, false), "Hello world");
  // With "never" the first token's mark becomes a space like any other; "first" and "always" both
  // drop it.
  EXPECT_EQ(from_text(metaspace_json("never")).decode({hello, world}, false), " Hello world");
}

TEST(TokenizerDecodeTest, ReplaceFuseAndStrip) {
  const std::vector<std::string> tokens = {"__a", "b__", "_"};
  EXPECT_EQ(with_decoder(tokens, "{\"type\":\"Replace\",\"pattern\":{\"String\":\"_\"},\"content\":\"-\"}")
                .decode({0, 1}, false),
            "--ab--");
  // Each token is stripped by itself: "__a" loses one mark in front and becomes "_a", and "b__"
  // loses both at the back, as stop 5 is only an upper limit.
  EXPECT_EQ(with_decoder(tokens, "{\"type\":\"Strip\",\"content\":\"_\",\"start\":1,\"stop\":5}").decode({0, 1}, false),
            "_ab");
  // Without Fuse, Strip applies to every token; after it, to the joined text.
  const std::string fuse_strip =
      "{\"type\":\"Sequence\",\"decoders\":[{\"type\":\"Fuse\"},{\"type\":\"Strip\",\"content\":\"_\",\"start\":2,"
      "\"stop\":1}]}";
  // Fused first, the text is "__ab__"; two marks go from the front and one from the back.
  // Stripping each token alone would have given "ab".
  EXPECT_EQ(with_decoder(tokens, fuse_strip).decode({0, 1}, false), "ab_");
  // The single mark is taken from the front, and the back then has nothing left to match.
  EXPECT_EQ(with_decoder(tokens, fuse_strip).decode({2}, false), "");
  EXPECT_EQ(with_decoder(tokens, fuse_strip).decode({}, false), "");
}

TEST(TokenizerDecodeTest, SkipsUnknownEmptyAndSpecialIds) {
  const Tokenizer t = from_text(sentencepiece_json());
  const int hello = t.token_to_id(kSpace + "Hello");
  // The ids -1 and 100000 have no text and the special ids are skipped, so Hello is the first
  // piece and loses its leading space.
  EXPECT_EQ(t.decode({-1, kBos, hello, 100000, kEos}, true), "Hello");
  // Here the visible "<s>" comes first, so the space before Hello stays.
  EXPECT_EQ(t.decode({kBos, hello, kEos}, false), "<s> Hello</s>");

  // A hole in the ids (no token 1) decodes to nothing.
  const Tokenizer holes = from_text("{\"model\":{\"vocab\":{\"a\":0,\"b\":2},\"merges\":[]}}");
  EXPECT_EQ(holes.decode({0, 1, 2}, false), "ab");
}

TEST(TokenizerLookupTest, TokenToIdAndIdToToken) {
  const std::string json = "{\"model\":" + bpe_model({"a", "b", "<x>"}, {}) +
                           ",\"added_tokens\":[{\"id\":2,\"content\":\"<x>\",\"special\":true},"
                           "{\"id\":3,\"content\":\"<y>\",\"special\":false}]}";
  const Tokenizer t = from_text(json);
  // "<x>" is both a vocabulary entry and an added token, with the same id 2 in each, while "<y>"
  // exists only as an added token.
  EXPECT_EQ(t.token_to_id("<x>"), 2);
  EXPECT_EQ(t.token_to_id("<y>"), 3);
  EXPECT_EQ(t.token_to_id("b"), 1);
  EXPECT_EQ(t.token_to_id("zz"), -1);
  EXPECT_EQ(t.id_to_token(3), "<y>");
  // One id below the range, one just past the last token, and one far beyond it.
  for (int id : {-1, 4, 1 << 30}) {
    try {
      t.id_to_token(id);
      FAIL() << id;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "nerrin: tokenizer: unknown token id " + std::to_string(id));
    }
  }
  const Tokenizer holes = from_text("{\"model\":{\"vocab\":{\"a\":0,\"b\":2},\"merges\":[]}}");
  // Id 1 lies inside the range but has no text, and that counts as unknown too.
  EXPECT_THROW(holes.id_to_token(1), Error);
}

TEST(TokenizerStablePrefixTest, ByteFallbackHoldsTrailingByteTokens) {
  const Tokenizer t = from_text(sentencepiece_json());
  const int hello = t.token_to_id(kSpace + "Hello");
  const int world = t.token_to_id(kSpace + "world");
  EXPECT_EQ(t.stable_prefix({hello, byte_token(0xE2), byte_token(0x82)}, false), 1u);
  // The character is complete, yet still held: another byte token could join the run and make all
  // of it invalid.
  EXPECT_EQ(t.stable_prefix({hello, byte_token(0xE2), byte_token(0x82), byte_token(0xAC)}, false), 1u);
  // An ordinary token closes the run, so all five ids are released at once.
  EXPECT_EQ(t.stable_prefix({hello, byte_token(0xE2), byte_token(0x82), byte_token(0xAC), world}, false), 5u);
  EXPECT_EQ(t.stable_prefix({byte_token(0xE2)}, false), 0u);
  EXPECT_EQ(t.stable_prefix({}, false), 0u);
  // Special ids are ordinary tokens unless skipped.
  EXPECT_EQ(t.stable_prefix({hello, kEos, byte_token(0xE2)}, false), 2u);
  EXPECT_EQ(t.stable_prefix({hello, kEos, byte_token(0xE2)}, true), 1u);
  // Trailing ids without text are held along with byte tokens, because they do not end a run
  // either.
  EXPECT_EQ(t.stable_prefix({hello, -5, 1000000}, false), 1u);
}

TEST(TokenizerStablePrefixTest, ByteLevelHoldsIncompleteCharacters) {
  const Tokenizer t = from_text(byte_level_bpe_json(300));
  const int hello = t.token_to_id("\xC4\xA0hello");
  EXPECT_EQ(t.stable_prefix({hello, 0xE2}, false), 1u);
  EXPECT_EQ(t.stable_prefix({hello, 0xE2, 0x82}, false), 1u);
  // Unlike byte fallback, the byte-level decoder releases a character as soon as its last byte
  // arrives.
  EXPECT_EQ(t.stable_prefix({hello, 0xE2, 0x82, 0xAC}, false), 4u);
  // Three bytes of a four-byte character are the longest tail that can be waiting; the ids are
  // dropped one by one until hello is last.
  EXPECT_EQ(t.stable_prefix({hello, 0xF0, 0x9F, 0x98}, false), 1u);
  EXPECT_EQ(t.stable_prefix({hello, 0xF0, 0x9F, 0x98, 0x80}, false), 5u);
  EXPECT_EQ(t.stable_prefix({hello, 0xE2, 'a'}, false), 3u);  // invalid, so nothing more can change it
  EXPECT_EQ(t.stable_prefix({hello}, false), 1u);
  EXPECT_EQ(t.stable_prefix({}, false), 0u);
  const int eot = t.token_to_id("<|endoftext|>");
  // The text of the visible token settles the lone E2 as invalid. If that token is skipped, E2
  // could still be completed, so both ids wait.
  EXPECT_EQ(t.stable_prefix({hello, 0xE2, eot}, false), 3u);
  EXPECT_EQ(t.stable_prefix({hello, 0xE2, eot}, true), 1u);
}

TEST(TokenizerStablePrefixTest, OtherDecoders) {
  const std::vector<std::string> tokens = {"a", "b"};
  // Without decoders the text is a plain joining of tokens, so every id is final, even 7, which
  // has no token.
  EXPECT_EQ(from_text("{\"model\":" + bpe_model(tokens, {}) + "}").stable_prefix({0, 1, 7}, false), 3u);
  // A strip at the back can still remove text that is last for now, so nothing is released. A
  // strip at the front only, as in the next check, does not hold ids.
  EXPECT_EQ(with_decoder(tokens, "{\"type\":\"Strip\",\"content\":\" \",\"start\":0,\"stop\":1}").stable_prefix({0, 1}, false),
            0u);
  EXPECT_EQ(with_decoder(tokens, "{\"type\":\"Strip\",\"content\":\" \",\"start\":1,\"stop\":0}").stable_prefix({0, 1}, false),
            2u);
  EXPECT_EQ(with_decoder(tokens, "{\"type\":\"Fuse\"}").stable_prefix({0, 1}, false), 2u);
}

// Random id lists, pushed one at a time: each release decodes the stable
// prefix, and must never be taken back.
void expect_streaming_matches_whole(const Tokenizer& t, int vocabulary, bool skip_special, bool decode_chunks,
                                    unsigned seed) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round) {
    const int length = 1 + static_cast<int>(random() % 12);
    std::vector<int> ids;
    std::size_t shown = 0;
    std::string released;
    for (int i = 0; i < length; ++i) {
      // Draws from -1 up to and including vocabulary, so the lists also contain an id that has no
      // text.
      ids.push_back(static_cast<int>(random() % static_cast<unsigned>(vocabulary + 2)) - 1);
      if (decode_chunks) {
        // The streaming form: only the ids not shown yet are looked at.
        const std::vector<int> pending(ids.begin() + static_cast<std::ptrdiff_t>(shown), ids.end());
        const std::size_t k = t.stable_prefix(pending, skip_special);
        released += t.decode(std::vector<int>(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k)),
                             skip_special);
        shown += k;
      } else {
        const std::size_t k = t.stable_prefix(ids, skip_special);
        // Adding an id must never shrink the stable prefix, or text already shown would have to be
        // withdrawn.
        ASSERT_GE(k, shown);
        const std::string text = t.decode(std::vector<int>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k)),
                                          skip_special);
        // The new text may only extend what was released before, so it has to begin with it.
        ASSERT_EQ(text.compare(0, released.size(), released), 0) << "released text changed";
        released = text;
        shown = k;
      }
    }
    const std::string whole = t.decode(ids, skip_special);
    if (decode_chunks) {
      // Ids still held when the list ends are decoded as they are; an unfinished character turns
      // into U+FFFD here, just as in the whole decode.
      released += t.decode(std::vector<int>(ids.begin() + static_cast<std::ptrdiff_t>(shown), ids.end()), skip_special);
      ASSERT_EQ(released, whole);
    } else {
      ASSERT_EQ(whole.compare(0, released.size(), released), 0) << "final text does not extend the released text";
    }
  }
}

TEST(TokenizerStablePrefixTest, StreamedTextEqualsWholeDecode) {
  const Tokenizer byte_level = from_text(byte_level_bpe_json(300));
  const Tokenizer sentencepiece = from_text(sentencepiece_json());
  const Tokenizer metaspace = from_text(metaspace_json("first"));
  // Mostly byte-level characters and byte tokens, so that characters split.
  for (bool skip_special : {false, true}) {
    // Only this tokenizer is decoded in chunks. The other two drop the space of the first piece,
    // and a separately decoded chunk would lose it again, so they decode the full prefix each
    // time.
    expect_streaming_matches_whole(byte_level, 300, skip_special, true, 1);
    expect_streaming_matches_whole(byte_level, 300, skip_special, false, 2);
    expect_streaming_matches_whole(sentencepiece, 277, skip_special, false, 3);
    expect_streaming_matches_whole(metaspace, 277, skip_special, false, 4);
  }
}

}  // namespace
}  // namespace nerrin
