// The G2P on the generated lexicon against misaki, the G2P the Kokoro voices
// were trained with, on a committed table of sentences: each sentence reads as
// the reference reads it, or as the known-differences table says we read it,
// with the reason. Skipped when the build had no festlex data.
#include "packages/voxmere/lexora/g2p.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "test-support/reference/reference_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace tolvane::voxmere::lexora {
namespace {

TEST(ReferenceG2PTest, SentencesReadAsTheReferenceOrAsAListedDifference) {
  const auto dir = testing::generatedBundleDir();
  if (dir.empty()) GTEST_SKIP() << "no generated lexicon: festlex data was absent at build time";
  const auto reference = nlohmann::json::parse(tolvane::testing::readReferenceFile("data/misaki-g2p.json"));
  const auto known = nlohmann::json::parse(
      tolvane::testing::readFile(std::filesystem::path(LEXORA_TESTDATA_DIR) / "misaki_differences.json"));
  // The differences were judged against this reference version and no other.
  ASSERT_EQ(known.at("reference"), reference.at("reference"));

  struct Listed {
    std::string phonemes;
    bool seen = false;
  };
  std::map<std::string, Listed> listed;
  for (const auto& d : known.at("differences")) {
    ASSERT_FALSE(d.at("reason").get<std::string>().empty()) << d.dump();
    ASSERT_TRUE(listed.emplace(d.at("text").get<std::string>(), Listed{d.at("phonemes").get<std::string>()}).second)
        << "listed twice: " << d.at("text");
  }

  G2P g2p(std::nullopt, false, reference.at("reference").at("unk").get<std::string>(), ResourceBundle(dir));
  std::size_t equal = 0;
  const auto& cases = reference.at("cases");
  for (const auto& c : cases) {
    const auto text = c.at("text").get<std::string>();
    const auto expected = c.at("phonemes").get<std::string>();
    const std::string ours = g2p(text).phonemes;
    const auto it = listed.find(text);
    if (it == listed.end()) {
      if (ours == expected) {
        ++equal;
      } else {
        ADD_FAILURE() << "an unlisted difference on: " << text << "\n  ours:      " << ours
                      << "\n  reference: " << expected;
      }
      continue;
    }
    it->second.seen = true;
    // A listed sentence that now reads as the reference has its entry removed.
    EXPECT_NE(ours, expected) << "no longer differs: " << text;
    if (ours != it->second.phonemes)
      ADD_FAILURE() << "differs otherwise than listed: " << text << "\n  ours:      " << ours
                    << "\n  listed:    " << it->second.phonemes << "\n  reference: " << expected;
  }
  for (const auto& [text, l] : listed) EXPECT_TRUE(l.seen) << "listed but not in the reference table: " << text;
  ::testing::Test::RecordProperty("equal", std::to_string(equal) + "/" + std::to_string(cases.size()));
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
