// A small English part-of-speech tagger: ICU word boundaries, joined across
// hyphens inside compounds, and the most likely tag of each word from a word
// list generated from Debian's festlex-poslex data, adjusted by the word
// before it (a verb after "to" or a modal, a noun after a determiner). Names
// are proper nouns written with a capital; punctuation is classed by its
// character.
#pragma once

#include "packages/voxmere/lexora/lexicon.h"
#include "packages/voxmere/lexora/resource_bundle.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::voxmere::lexora {

enum class TagClass {
  PersonalName,
  PlaceName,
  OrganizationName,
  Noun,
  Verb,
  Adjective,
  Adverb,
  Pronoun,
  Determiner,
  Particle,
  Preposition,
  Number,
  Conjunction,
  Interjection,
  Classifier,
  Idiom,
  OtherWord,
  SentenceTerminator,
  OpenQuote,
  CloseQuote,
  OpenParenthesis,
  CloseParenthesis,
  WordJoiner,
  Dash,
  OtherPunctuation,
};

struct TaggedToken {
  std::size_t begin;  // UTF-8 byte offsets, half-open
  std::size_t end;
  std::optional<TagClass> tag;
};

// Words (lower case) and their treebank tags from most to least likely.
class TagLexicon {
 public:
  // Lines "word<TAB>tag tag ...". Throws LexiconError(missingResource,
  // "en_pos") when the bundle lacks the file.
  static TagLexicon load(const ResourceBundle& bundle);
  explicit TagLexicon(std::string_view tsv);

  // The tags of a lower-case word, space separated; nullptr when unknown.
  const std::string* tags(std::string_view word) const;
  std::size_t size() const { return tags_.size(); }

 private:
  WordMap<std::string> tags_;
};

class PartOfSpeechTagger {
 public:
  explicit PartOfSpeechTagger(const TagLexicon& lexicon) : lexicon_(lexicon) {}
  // Every word and punctuation token of `text` in order; whitespace is not
  // reported.
  std::vector<TaggedToken> tag(std::string_view text) const;

 private:
  const TagLexicon& lexicon_;
};

}  // namespace tolvane::voxmere::lexora
