// Checks on the lexicon bundle that the build generates from Debian's festlex
// data. Skipped when the build had no such data.
#include "packages/voxmere/lexora/g2p.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::voxmere::lexora {
namespace {

// A file that cannot be opened leaves the buffer empty, and parsing an empty string throws, so a
// missing dictionary fails the test instead of passing as an empty one.
nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return nlohmann::json::parse(buf.str());
}

// Finds the generated bundle for each test. A skip in SetUp also keeps the test body from running,
// so the bodies may rely on dir_ being set.
class GeneratedLexiconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::generatedBundleDir();
    if (dir_.empty()) GTEST_SKIP() << "no generated lexicon: festlex data was absent at build time";
  }
  std::filesystem::path dir_;
};

TEST_F(GeneratedLexiconTest, SizeVocabularyAndRecordVariants) {
  auto gold = readJson(dir_ / "us_gold.json");
  auto silver = readJson(dir_ / "us_silver.json");
  EXPECT_GE(gold.size() + silver.size(), 100000u);
  std::size_t checked = 0;
  // The assertion leaves just this lambda: a bad word is reported and not counted, and the loop
  // goes on to the next word.
  const auto check = [&](const std::string& word, const std::string& phonemes) {
    for (char32_t c : text::scalars(phonemes)) {
      ASSERT_TRUE(usVocab().contains(c)) << word << " " << phonemes;
    }
    ++checked;
  };
  // A gold value is either one pronunciation or an object with a pronunciation for each tag; both
  // forms go through the same check. Silver values below must be plain strings, as any other type
  // makes get throw.
  for (const auto& [word, value] : gold.items()) {
    if (value.is_string()) {
      check(word, value.get<std::string>());
    } else {
      for (const auto& [tag, phonemes] : value.items()) check(word, phonemes.get<std::string>());
    }
  }
  for (const auto& [word, value] : silver.items()) check(word, value.get<std::string>());
  // Without this, a loop that checked few or no entries could pass unnoticed.
  EXPECT_GE(checked, 100000u);

  // A word whose stress moves with its role must keep separate noun and verb entries.
  const auto& record = gold.at("record");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.at("NOUN"), "ɹˈɛkəɹd");
  EXPECT_EQ(record.at("VERB"), "ɹəkˈɔɹd");
}

TEST_F(GeneratedLexiconTest, InstalledBundleConvertsEnglish) {
  // The installed-bundle search finds the bundle beside this executable.
  G2P g2p(std::nullopt, false, "<unk>");
  // The sentence holds "record" as noun and as verb, so both readings must turn up in one output.
  // It also covers a plain number, a price and a year.
  auto r = g2p("The record was used to record 25 songs for $5.50 in 1999.");
  EXPECT_EQ(r.phonemes.find("<unk>"), std::string::npos) << r.phonemes;
  for (const auto& t : r.tokens) EXPECT_TRUE(t->phonemes) << t->description();
  EXPECT_NE(r.phonemes.find("ɹˈɛkəɹd"), std::string::npos) << r.phonemes;
  EXPECT_NE(r.phonemes.find("ɹəkˈɔɹd"), std::string::npos) << r.phonemes;
  // The same directory must also serve the British lexicon, with more than a token number of
  // entries.
  Lexicon british(true, ResourceBundle(dir_));
  EXPECT_GT(british.golds().size(), 50u);
}

// A sentence is refused when any of its words has no pronunciation (the
// speech package refuses such a text as a whole).
std::vector<std::string> unpronounced(const G2P::Result& result) {
  // A merged group can have phonemes and still contain the marker for one of its pieces, so both
  // the absent value and the marker text are tested.
  std::vector<std::string> words;
  for (const auto& t : result.tokens)
    if (!t->phonemes || t->phonemes->find("<unk>") != std::string::npos) words.push_back(t->text);
  return words;
}

TEST_F(GeneratedLexiconTest, OrdinaryEnglishIsAlmostNeverRefused) {
  std::ifstream in(std::filesystem::path(LEXORA_TESTDATA_DIR) / "ordinary_english.txt");
  ASSERT_TRUE(in) << "missing fixture";
  G2P g2p(std::nullopt, false, "<unk>", ResourceBundle(dir_));
  std::size_t sentences = 0, refused = 0;
  std::string line, report;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are not sentences and do not enter the count.
    if (line.empty() || line[0] == '#') continue;
    ++sentences;
    const G2P::Result result = g2p(line);
    const std::vector<std::string> missing = unpronounced(result);
    // The joined string is searched as well, so a marker there refuses the sentence even if no
    // single token was listed.
    if (missing.empty() && result.phonemes.find("<unk>") == std::string::npos) continue;
    ++refused;
    report += line + "  [";
    for (const auto& word : missing) report += word + " ";
    report += "]\n";
  }
  // The exact count guards the limit below, which an empty or shortened fixture would meet too
  // easily: with no sentences, 0 <= 0 holds.
  EXPECT_EQ(sentences, 300u);
  // At most one sentence in fifty may be refused, which is 6 of 300: 6 * 50 = 300 passes, 7 * 50 =
  // 350 does not.
  EXPECT_LE(refused * 50, sentences) << refused << " of " << sentences << " refused:\n" << report;
}

// Both readings are searched for in the phonemes of the whole sentence, not in those of one word.
// A new case must therefore avoid other words that contain the wrong reading: "bread" (bɹˈɛd)
// would break the "read" case, as it contains "ɹˈɛd".
TEST_F(GeneratedLexiconTest, HeteronymsFollowTheirRoleInTheSentence) {
  G2P g2p(std::nullopt, false, "<unk>", ResourceBundle(dir_));
  const struct {
    const char* sentence;
    const char* expected;  // the word's phonemes
    const char* wrong;     // the other reading, which must not appear
  } cases[] = {
      {"I read books every day.", "ɹˈid", "ɹˈɛd"},
      {"We watched a live show.", "lˈIv", "lˈɪv"},
      {"They live in a small town.", "lˈɪv", "lˈIv"},
      {"Please close the door.", "klˈOz", "klˈOs"},
      {"That was a close call.", "klˈOs", "klˈOz"},
      {"The wound healed quickly.", "wˈund", "wˈWnd"},
  };
  for (const auto& c : cases) {
    const std::string phonemes = g2p(c.sentence).phonemes;
    EXPECT_NE(phonemes.find(c.expected), std::string::npos) << c.sentence << " -> " << phonemes;
    EXPECT_EQ(phonemes.find(c.wrong), std::string::npos) << c.sentence << " -> " << phonemes;
  }
}

TEST_F(GeneratedLexiconTest, WordsTheDictionaryLacksHaveSilverGuesses) {
  auto gold = readJson(dir_ / "us_gold.json");
  auto silver = readJson(dir_ / "us_silver.json");
  // It does not matter which dictionary holds the word, as long as one of them does.
  for (const char* word : {"compiler", "formatted", "annotation", "executable", "daemon"})
    EXPECT_TRUE(gold.contains(word) || silver.contains(word)) << word;
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
