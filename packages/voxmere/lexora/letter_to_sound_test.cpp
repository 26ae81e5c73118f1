#include "packages/voxmere/lexora/letter_to_sound.h"

#include <gtest/gtest.h>

namespace tolvane::voxmere::lexora {
namespace {

// A rules file in the shipped form: "c" is "k" before "a" and "s" before
// "e"; "a" is "ae1" after a word's first letter, else "ax0"; "x" is two
// phones; a final "e" is silent.
constexpr const char* kRules = R"(;;; comment
(set! test_lts_rules '(
(a
 ((p.p.name is #)
  (((ae1 0.9) (ax0 0.1) ae1))
  (((ax0 1) ax0))))
(c
 ((n.name is e)
  (((s 1) s))
  (((k 1) k))))
(e
 ((n.name is #)
  (((_epsilon_ 1) _epsilon_))
  (((eh1 1) eh1))))
(t
 ((n.n.name is 0)
  (((t 1) t))
  (((t 1) t))))
(x
 (((k-s 1) k-s)))
))
)";

TEST(LetterToSoundTest, WalksEachLettersTreeOverItsNeighbours) {
  const LetterToSound rules = LetterToSound::parse(kRules);
  const struct {
    const char* word;
    std::vector<std::string> phones;
  } cases[] = {
      {"cat", {"k", "ae1", "t"}},
      {"cactace", {"k", "ae1", "k", "t", "ax0", "s"}},
      {"tax", {"t", "ae1", "k", "s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.phones(c.word), c.phones) << c.word;
  EXPECT_EQ(rules.phones("cab"), std::nullopt) << "no tree for b";
}

TEST(LetterToSoundTest, RefusesFilesWithoutRulesOrWithBrokenTrees) {
  EXPECT_THROW(LetterToSound::parse("(define x 1)"), std::runtime_error);
  EXPECT_THROW(LetterToSound::parse("(set! r '((a ((p.name is b) (((k 1) k))))))"), std::runtime_error);
  EXPECT_THROW(LetterToSound::parse("(set! r '((a (((k 1) k)))"), std::runtime_error);
}

TEST(LetterToSoundTest, StressesAndSpellsPhonesInThePhonemeAlphabet) {
  const struct {
    std::vector<std::string> phones;
    std::optional<std::string> phonemes;
  } cases[] = {
      {{"k", "ae1", "t"}, "kˈæt"},
      {{"ah0", "b", "ah1", "v"}, "əbˈʌv"},
      {{"k", "aa1", "m", "p", "ay1", "l", "er0"}, "kˈɑmpˌIləɹ"},
      {{"t", "ax0", "k", "s"}, "tˈəks"},  // no stressed vowel: the first takes it
      {{"k", "s"}, std::nullopt},
      {{"k", "q1"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cmuPhonesToPhonemes(c.phones), c.phonemes);
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
