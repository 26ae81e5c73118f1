/*
 * Drives TextStream one token at a time with a byte-level tokenizer, so a test decides exactly
 * where a character or a stop string is split. The suite builds one tokenizer and the tests share
 * it, while each test makes its own streams. Most checks join what push and finish return, or read
 * released(), and compare the text with the expected output.
 */
#include "engine/service/text_stream.h"

#include <gtest/gtest.h>

#include "engine/testing/error_of.h"
#include "engine/text/tokenizer_test_support.h"

namespace nerrin {
namespace {

using testing::error_of;

class TextStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tokenizer_ = new Tokenizer(tokenizer_test::from_text(tokenizer_test::byte_level_bpe_json(0))); }
  static void TearDownTestSuite() { delete tokenizer_; }

  // One byte-level token per byte of text.
  static std::vector<int> ids_of(const std::string& text) {
    static const std::vector<std::string> chars = tokenizer_test::byte_level_characters();
    std::vector<int> ids;
    // The loop variable is unsigned so that bytes from 0x80 up index the table correctly: 0xc3
    // picks entry 195, where a signed char would be negative.
    for (unsigned char b : text) ids.push_back(tokenizer_->token_to_id(chars[b]));
    return ids;
  }

  // Pushes the tokens of text one by one; returns the pieces released.
  std::vector<std::string> push_all(TextStream& stream, const std::string& text) {
    std::vector<std::string> pieces;
    for (int id : ids_of(text)) pieces.push_back(stream.push(id));
    return pieces;
  }

  static Tokenizer* tokenizer_;
};
Tokenizer* TextStreamTest::tokenizer_ = nullptr;

TEST_F(TextStreamTest, WithoutStopStringsReleasesTheWholeText) {
  TextStream stream(*tokenizer_, {}, true);
  std::string joined;
  for (const std::string& piece : push_all(stream, "Hello, world and caf\xc3\xa9 again")) joined += piece;
  joined += stream.finish();
  EXPECT_EQ(joined, "Hello, world and caf\xc3\xa9 again");
  EXPECT_EQ(stream.released(), joined);
}

TEST_F(TextStreamTest, ANulByteGoesOutAsTheReplacementCharacter) {
  // Streamed text and receipts refuse NUL; a model that samples the NUL byte
  // must still get its request to a valid receipt.
  TextStream stream(*tokenizer_, {}, true);
  std::string joined;
  // The explicit length 3 keeps the bytes after the NUL, where a plain literal would end at "a".
  for (const std::string& piece : push_all(stream, std::string("a\0b", 3))) joined += piece;
  joined += stream.finish();
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(joined, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(stream.released(), joined);
}

TEST_F(TextStreamTest, HoldsAnIncompleteCharacter) {
  TextStream stream(*tokenizer_, {}, true);
  std::vector<int> ids = ids_of("\xc3\xa9");
  ASSERT_EQ(ids.size(), 2u);
  // The first byte alone is no complete character, so the stable prefix does not grow and nothing
  // is released. The second byte completes it and both go out together.
  EXPECT_EQ(stream.push(ids[0]), "");
  EXPECT_EQ(stream.push(ids[1]), "\xc3\xa9");
}

TEST_F(TextStreamTest, StopStrings) {
  struct Case {
    std::vector<std::string> stop;
    std::string text;
    bool finish_early;
    std::string output;
    bool stopped;
  };
  // In "abyz" the "b" matches before "yz" can form, so only "a" is released. "abcEN" never
  // completes its stop string, so finish gives the held "EN" back.
  const Case cases[] = {
      {{"END"}, "abcEND tail", false, "abc", true},
      {{"END"}, "abcEN", true, "abcEN", false},
      {{"yz", "b"}, "abyz", false, "a", true},
      {{"zz"}, "no stop here", true, "no stop here", false},
  };
  for (const Case& c : cases) {
    TextStream stream(*tokenizer_, c.stop, true);
    push_all(stream, c.text);
    // Once stopped, push drops the token and returns nothing instead of failing.
    if (c.stopped) { EXPECT_EQ(stream.push(ids_of("x")[0]), "") << c.text; }
    stream.finish();
    EXPECT_EQ(stream.released(), c.output) << c.text;
    EXPECT_EQ(stream.stopped(), c.stopped) << c.text;
  }
}

TEST_F(TextStreamTest, HoldsAPossibleStopPrefix) {
  TextStream stream(*tokenizer_, {"END"}, true);
  std::string so_far;
  for (const std::string& piece : push_all(stream, "abcEN")) so_far += piece;
  // After "E" one byte is held, after "N" two, since either tail could still grow into "END".
  EXPECT_EQ(so_far, "abc");
  EXPECT_EQ(stream.finish(), "EN");
}

TEST_F(TextStreamTest, Misuse) {
  EXPECT_EQ(error_of([&] { TextStream s(*tokenizer_, {"a", ""}, true); }),
            "nerrin: text stream: stop strings must not be empty");
  TextStream stream(*tokenizer_, {}, true);
  stream.finish();
  // The finished check comes before the token is used, so the id 1 does not matter here.
  EXPECT_EQ(error_of([&] { stream.push(1); }), "nerrin: text stream: push after finish");
  EXPECT_EQ(error_of([&] { stream.finish(); }), "nerrin: text stream: finished twice");
}

}  // namespace
}  // namespace nerrin
