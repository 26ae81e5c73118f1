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

namespace tolvane::voxmere::lexora {
namespace {

nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return nlohmann::json::parse(buf.str());
}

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
  const auto check = [&](const std::string& word, const std::string& phonemes) {
    for (char32_t c : text::scalars(phonemes)) {
      ASSERT_TRUE(usVocab().contains(c)) << word << " " << phonemes;
    }
    ++checked;
  };
  for (const auto& [word, value] : gold.items()) {
    if (value.is_string()) {
      check(word, value.get<std::string>());
    } else {
      for (const auto& [tag, phonemes] : value.items()) check(word, phonemes.get<std::string>());
    }
  }
  for (const auto& [word, value] : silver.items()) check(word, value.get<std::string>());
  EXPECT_GE(checked, 100000u);

  const auto& record = gold.at("record");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.at("NOUN"), "ɹˈɛkəɹd");
  EXPECT_EQ(record.at("VERB"), "ɹəkˈɔɹd");
}

TEST_F(GeneratedLexiconTest, InstalledBundleConvertsEnglish) {
  // The installed-bundle search finds the bundle beside this executable.
  G2P g2p(std::nullopt, false, "<unk>");
  auto r = g2p("The record was used to record 25 songs for $5.50 in 1999.");
  EXPECT_EQ(r.phonemes.find("<unk>"), std::string::npos) << r.phonemes;
  for (const auto& t : r.tokens) EXPECT_TRUE(t->phonemes) << t->description();
  EXPECT_NE(r.phonemes.find("ɹˈɛkəɹd"), std::string::npos) << r.phonemes;
  EXPECT_NE(r.phonemes.find("ɹəkˈɔɹd"), std::string::npos) << r.phonemes;
  Lexicon british(true, ResourceBundle(dir_));
  EXPECT_GT(british.golds().size(), 50u);
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
