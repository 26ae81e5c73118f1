/*
 * Runs the tokenizer on a small tokenizer.json that the fixture writes to a temporary folder, so
 * loading and encoding are tested together. Expected ids are looked up by piece in the same JSON,
 * apart from the fixed ids 0 for padding, 1 for the end and 2 for unknown. The corrupt-file cases
 * each change one thing in the good JSON and load it again.
 */
#include "compute-service/WanVideo/wan_tokenizer.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compute-service/WanVideo/wan_checkpoint_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::wan {
namespace {

namespace fs = std::filesystem;

class TokenizerTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before a Tokenizer reads it.
  void write(const std::string& text) {
    fs::create_directories(dir_.path() / "tok");
    std::ofstream(dir_.path() / "tok" / "tokenizer.json") << text;
  }
  Tokenizer make(std::int64_t textLen = 512) {
    write(testing::tokenizerJSON());
    return Tokenizer(dir_.path() / "tok", textLen);
  }
  // The vocabulary's id of a piece.
  static std::int64_t id(const std::string& piece) {
    const nlohmann::json vocab = nlohmann::json::parse(testing::tokenizerJSON())["model"]["vocab"];
    for (std::size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i][0] == piece) return static_cast<std::int64_t>(i);
    return -1;
  }
  tolvane::testing::TempDir dir_{"wan-tokenizer"};
};

const std::string kM = "\xE2\x96\x81";

TEST_F(TokenizerTest, WordsPiecesSpecialsAndTheEndToken) {
  const Tokenizer t = make();
  const std::vector<std::int64_t> expected = {id(kM + "a"), id(kM + "cat"), 1};
  EXPECT_EQ(t.ids("a cat"), expected);
  for (const char* same : {"a  cat", "a\tcat", "a\r\ncat", "  a cat  ", "a&nbsp;cat"}) EXPECT_EQ(t.ids(same), expected) << same;
  // The space before a special is a word of its own.
  EXPECT_EQ(t.ids("say <pad> now"), (std::vector<std::int64_t>{id(kM + "say"), id(kM), 0, id(kM + "now"), 1}));
  EXPECT_EQ(t.ids("&lt;/s&gt;"), (std::vector<std::int64_t>{1, 1})) << "an escaped end token is the end token";
  // Pieces are chosen by score: "ing" beats its three letters.
  EXPECT_EQ(t.ids("waving"), (std::vector<std::int64_t>{id(kM), id("w"), id("a"), id("v"), id("ing"), 1}));
  // A run no piece covers is one unknown id.
  EXPECT_EQ(t.ids("\xE4\xBD\xA0\xE5\xA5\xBD"), (std::vector<std::int64_t>{id(kM), 2, 1}));
}

TEST_F(TokenizerTest, PaddingMaskAndTruncation) {
  const Tokenizer t = make(4);
  // Whitespace alone cleans to an empty text, so the end token is all that is real.
  const Tokenizer::Encoded empty = t.encode("   ");
  EXPECT_EQ(empty.ids, (std::vector<std::int32_t>{1, 0, 0, 0}));
  EXPECT_EQ(empty.mask, (std::vector<std::int32_t>{1, 0, 0, 0}));
  EXPECT_EQ(empty.length, 1);
  // Five words give at least five ids; three are kept and the end token takes the fourth place,
  // which leaves no padding.
  const Tokenizer::Encoded longer = t.encode("a cat at the sea");
  EXPECT_EQ(longer.length, 4);
  EXPECT_EQ(longer.ids.back(), 1) << "the end token closes a cut prompt";
  EXPECT_EQ(longer.mask, (std::vector<std::int32_t>{1, 1, 1, 1}));
}

// Covers double escaping, both spellings of the hexadecimal prefix, and references that must
// survive untouched: out of range, a surrogate, no digits, wrong digits, an unknown name and a
// name too long for the search.
TEST(TokenizerClean, CharacterReferences) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"&amp;lt;", "<"},       {"&#x41;&#X41;&#65;", "AAA"}, {"&#x110000;", "&#x110000;"}, {"&#xD800;", "&#xD800;"},
      {"&#x;", "&#x;"},        {"&#abc;", "&#abc;"},         {"&bogus;", "&bogus;"},       {"&averylongname;", "&averylongname;"},
      {"a &quot;b&apos;", "a \"b'"}, {"x & y", "x & y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenizer::clean(c.in), c.out) << c.in;
}

TEST_F(TokenizerTest, CorruptFilesAreTheCorruptFileErrorAndSyntaxErrorsPassAsTheParsers) {
  // Returns false when the file loads without complaint. Exceptions of another type are not caught
  // here and fail the test.
  const auto corrupt = [&](nlohmann::json root) {
    write(root.dump());
    try {
      Tokenizer(dir_.path() / "tok", 8);
      return false;
    } catch (const TokenizerFileError& e) {
      return e.code() == 259;
    }
  };
  const nlohmann::json good = nlohmann::json::parse(testing::tokenizerJSON());
  nlohmann::json fallback = good;
  fallback["model"]["byte_fallback"] = true;
  EXPECT_TRUE(corrupt(fallback));
  nlohmann::json bpe = good;
  bpe["model"]["type"] = "BPE";
  EXPECT_TRUE(corrupt(bpe));
  nlohmann::json noPad = good;
  // Dropping a single added token is enough, since the constructor needs both </s> and <pad>.
  noPad["added_tokens"].erase(0);
  EXPECT_TRUE(corrupt(noPad));
  nlohmann::json badEntry = good;
  // Adds the entry [1, 2], whose first element is not a string.
  badEntry["model"]["vocab"].push_back({1, 2});
  EXPECT_TRUE(corrupt(badEntry));
  EXPECT_TRUE(corrupt(nlohmann::json::array()));
  // The parser fails before any structural check runs, so its own exception reaches the caller
  // instead of TokenizerFileError.
  write("{not json");
  EXPECT_THROW(Tokenizer(dir_.path() / "tok", 8), nlohmann::json::parse_error);
  // Repeated pieces keep the first id.
  nlohmann::json repeated = good;
  // The second entry carries a different score and a later position; were it to replace the first,
  // the id found for "cat" would change.
  repeated["model"]["vocab"].push_back({kM + "cat", 5.0});
  write(repeated.dump());
  EXPECT_EQ(Tokenizer(dir_.path() / "tok", 8).ids("cat").front(), id(kM + "cat"));
}

}  // namespace
}  // namespace tolvane::wan
