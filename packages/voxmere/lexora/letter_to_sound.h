// Letter-to-sound rules in the form festlex-cmu ships them (cmu_lts_rules.scm):
// one decision tree per letter, whose questions look at the letters around
// it ("p.p.name is e": the letter two before is "e"; "#" marks the word's
// edges and "0" lies beyond them) and whose leaves name the phones the letter
// becomes ("ae1", "k-s" for two, "_epsilon_" for none). Used at build time to
// give the words of the system word list that the dictionary lacks a silver
// pronunciation.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::voxmere::lexora {

class LetterToSound {
 public:
  // The text of a rules file: a "(set! NAME '(...))" form whose list holds
  // one "(LETTER TREE)" per letter. Throws std::runtime_error when it holds
  // no such form or a tree is malformed.
  static LetterToSound parse(std::string_view text);

  // CMU phones with their stress digit ("k", "ae1", "ax0") for a word of
  // lower-case letters a to z; none when a letter has no tree.
  std::optional<std::vector<std::string>> phones(std::string_view word) const;

  struct Node;

 private:
  std::map<char, std::shared_ptr<const Node>> trees_;
};

// One CMU phone without its stress digit ("ae", "ch") in the American phoneme
// alphabet; the vowels "ah" and "er" depend on the stress. None outside the set.
struct CmuPhoneme {
  std::string text;
  bool vowel = false;
};
std::optional<CmuPhoneme> cmuPhoneme(std::string_view phone, bool stressed);

// CMU phones with stress digits in the American phoneme alphabet: the first
// stressed vowel takes the primary stress mark and later ones the secondary;
// a word without a stressed vowel stresses its first. None for a phone
// outside the CMU set or when no vowel is left.
std::optional<std::string> cmuPhonesToPhonemes(const std::vector<std::string>& phones);

}  // namespace tolvane::voxmere::lexora
