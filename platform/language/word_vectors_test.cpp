/*
 * Builds small vector files byte by byte and opens them, checking both the values read back and
 * which malformed layouts are refused. The helpers encode floats and write the file; each test
 * uses its own temporary folder.
 */
#include "platform/language/word_vectors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <vector>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane::language {
namespace {

// Encodes each float low byte first by shifting, so the bytes match the file format on any host.
std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  return out;
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// path is returned.
std::filesystem::path write(const testing::TempDir& dir, const std::string& bytes) {
  const auto path = dir / "vectors.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(WordVectorsTest, ReadsEntriesWithAndWithoutSeparators) {
  testing::TempDir dir;
  // Three entries: the first and last end in a newline, while "queen" runs straight into the next
  // word.
  const std::string file = "3 2\n" "king " + floats({1.0f, 2.0f}) + "\n" + "queen " + floats({-0.5f, 0.25f}) +
                           "king " + floats({9.0f, 9.0f}) + "\n";
  const auto vectors = WordVectors::open(write(dir, file));
  ASSERT_TRUE(vectors);
  EXPECT_EQ(vectors->dimension(), 2u);
  EXPECT_EQ(vectors->size(), 2u);  // the second "king" does not replace the first
  std::vector<double> sum(2, 0.0);
  EXPECT_TRUE(vectors->addVector("king", sum));
  EXPECT_TRUE(vectors->addVector("queen", sum));
  EXPECT_FALSE(vectors->addVector("knight", sum));
  EXPECT_FALSE(vectors->addVector("King", sum));
  // Both vectors are added to the same sum: 1.0 - 0.5 = 0.5 and 2.0 + 0.25 = 2.25. The misses
  // leave it unchanged.
  EXPECT_EQ(sum, (std::vector<double>{0.5, 2.25}));
  // A shorter sum takes only its own components.
  std::vector<double> one(1, 0.0);
  EXPECT_TRUE(vectors->addVector("queen", one));
  EXPECT_EQ(one[0], -0.5);
}

TEST(WordVectorsTest, AMissingFileIsNoEmbedding) {
  testing::TempDir dir;
  EXPECT_FALSE(WordVectors::open(dir / "absent.bin"));
}

TEST(WordVectorsTest, RefusesMalformedFiles) {
  const std::string v = floats({1.0f, 2.0f});
  const std::string longWord(WordVectors::kMaxWordBytes + 1, 'w');
  const std::string maxWord(WordVectors::kMaxWordBytes, 'w');
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The numeric limits are tested one above: 4097 and 10000001. The cut vector and the empty word
  // each leave 9 bytes where an entry needs 10, so the count check refuses them before any entry
  // is read. The word with a newline passes that check, with 22 bytes for two entries, and fails
  // in the word loop.
  const Case cases[] = {
      {"empty", "", false},
      {"no newline after the header", "1 2 a " + v, false},
      {"dimension 0", "1 0\n", false},
      {"dimension over its limit", "1 4097\n", false},
      {"count over its limit", "10000001 2\n", false},
      {"negative count", "-1 2\n", false},
      {"count larger than the file", "2 2\na " + v, false},
      {"vector cut short", "1 2\na " + v.substr(0, 7), false},
      {"bytes after the last entry", "1 2\na " + v + "x", false},
      {"empty word", "1 2\n " + v, false},
      {"word with a newline", "2 2\na " + v + "b\nc " + v, false},
      {"word at its limit", "1 2\n" + maxWord + " " + v, true},
      {"word over its limit", "1 2\n" + longWord + " " + v, false},
      {"zero words", "0 2\n", true},
      {"one entry, trailing newline", "1 2\na " + v + "\n", true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto path = write(dir, c.bytes);
    if (c.ok) {
      EXPECT_NO_THROW(WordVectors::open(path)) << c.name;
    } else {
      EXPECT_THROW(WordVectors::open(path), WordVectorsFormatError) << c.name;
    }
  }
}

// Opening a folder read-only succeeds on Linux, so the refusal comes from the file type check and
// is a format error, not a system error.
TEST(WordVectorsTest, RefusesAFolder) {
  testing::TempDir dir;
  EXPECT_THROW(WordVectors::open(dir.path()), WordVectorsFormatError);
}

}  // namespace
}  // namespace tolvane::language
