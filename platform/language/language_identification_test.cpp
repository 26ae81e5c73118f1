/*
 * Identifies one sentence per language, and texts that have none, and checks the ordering and
 * range of the hypotheses along with the dominant code.
 */
#include "platform/language/language_identification.h"

#include <gtest/gtest.h>

namespace tolvane::language {
namespace {

TEST(LanguageIdentificationTest, SentencesOfSeveralLanguagesAndTextWithoutOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"The weather is lovely today and we are going to the beach with our friends.", "en"},
      {"El tiempo es muy agradable hoy y vamos a la playa con nuestros amigos.", "es"},
      {"Das Wetter ist heute sehr schön und wir gehen mit unseren Freunden an den Strand.", "de"},
      {"12345 67890", "und"},
      {"", "und"},
  };
  for (const auto& [text, language] : cases) {
    const IdentifiedLanguage identified = identifyLanguage(text);
    EXPECT_EQ(identified.language, language) << text;
    EXPECT_LE(identified.hypotheses.size(), 3u);
    // Starting at 1 compares neighbours only, so lists of zero or one hypothesis pass.
    for (std::size_t i = 1; i < identified.hypotheses.size(); ++i)
      EXPECT_GE(identified.hypotheses[i - 1].confidence, identified.hypotheses[i].confidence);
    if (std::string_view(language) != "und") {
      // Must be an ASSERT: it leaves the test before front() is called on an empty list.
      ASSERT_FALSE(identified.hypotheses.empty()) << text;
      EXPECT_EQ(identified.hypotheses.front().language, language);
      // Each sentence is in a single language, so its share should exceed half.
      EXPECT_GT(identified.hypotheses.front().confidence, 0.5);
      EXPECT_LE(identified.hypotheses.front().confidence, 1.0);
    }
  }
}

}  // namespace
}  // namespace tolvane::language
