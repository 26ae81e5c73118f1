/*
 * Splits English text into word and punctuation segments and gives each one a TagClass. Segments
 * come from the ICU word rules, lose their whitespace and are then rejoined where a hyphen, an
 * abbreviation's period or a minus sign belongs to a word. The tagger walks them left to right,
 * looks each up in lower case in the lexicon and lets chooseTag pick among the listed tags, using
 * the tag chosen before and the likeliest tag after. Words without a usable entry are classed by
 * their shape, punctuation by its first code point. The chosen tags are views into the lexicon's
 * strings, so the lexicon must outlive the tagger and stay unchanged while it runs.
 */
#include "packages/voxmere/lexora/tagger.h"

#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace tolvane::voxmere::lexora {
namespace {

// 64 * 2^20 = 67,108,864 bytes, handed to readResource along with the path.
constexpr std::uintmax_t kMaxTagLexiconBytes = 64ull << 20;

using Segment = text::WordSegment;

bool isBlank(std::string_view piece) {
  for (auto ch : text::characters(piece)) {
    if (!text::isWhitespace(ch)) return false;
  }
  return true;
}

// ICU word segments without the whitespace runs.
// Whether `word`, followed by a period that ends at `after`, is an abbreviation
// with more of its sentence to come: a title before a word ("Dr. Smith", "Mr.
// and Mrs."), or a dotted one before a lower-case word or a number ("the U.S. and").
bool abbreviationBeforeWord(std::string_view text, const Segment& word, std::size_t after) {
  // Compared with the exact spelling, so "dr" or "DR" does not count as a title.
  static constexpr std::string_view titles[] = {"Mr", "Mrs", "Ms", "Dr", "Prof", "St", "Jr", "Sr"};
  const std::string_view piece = text.substr(word.begin, word.end - word.begin);
  std::size_t next = after;
  while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
  // At least one space or tab must follow the period, and text after that. A line break is not
  // skipped, so a period at the end of a line stays a token of its own.
  if (next == after || next >= text.size()) return false;
  const char c = text[next];
  const bool lowerOrDigit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  // A title may stand before a capital, since a name is expected there. A dotted word may not: in
  // "the U.S. The" the capital can open a new sentence, so the period is left to end the old one.
  if (std::find(std::begin(titles), std::end(titles), piece) != std::end(titles))
    return lowerOrDigit || (c >= 'A' && c <= 'Z');
  return piece.find('.') != std::string_view::npos && lowerOrDigit;
}

// Drops the blank segments, then joins neighbours in one pass. Because blanks are gone by then,
// adjacency is checked by comparing byte offsets: "well-known" joins, "well - known" does not.
std::vector<Segment> wordSegments(std::string_view text) {
  std::vector<Segment> segments;
  for (const auto& segment : text::wordSegments(text)) {
    // The lead byte spares most segments the grapheme split in isBlank: an ASCII byte other than a
    // space or \t to \r cannot start a blank run. Non-ASCII leads need the full check, as Unicode
    // has further spaces.
    const unsigned char lead = static_cast<unsigned char>(text[segment.begin]);
    const bool blank = lead < 0x80 ? (lead == ' ' || (lead >= '\t' && lead <= '\r')) &&
                                         isBlank(text.substr(segment.begin, segment.end - segment.begin))
                                   : isBlank(text.substr(segment.begin, segment.end - segment.begin));
    if (!blank) segments.push_back(segment);
  }
  // Hyphenated compounds (well-known, state-of-the-art) stay one word.
  std::vector<Segment> joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Extending joined.back() instead of adding an entry lets compounds grow: "state-of-the-art"
    // is seven segments, and three rounds of this branch turn them into one of 16 bytes. A hyphen
    // with no word right after it falls through. This test precedes the minus test, so "3-5"
    // becomes one segment, not "3" and "-5".
    if (!joined.empty() && joined.back().wordLike && i + 1 < segments.size() && segments[i].begin == joined.back().end &&
        text.substr(segments[i].begin, segments[i].end - segments[i].begin) == "-" &&
        segments[i + 1].begin == segments[i].end && segments[i + 1].wordLike) {
      joined.back().end = segments[i + 1].end;
      ++i;
      continue;
    }
    // The period of an abbreviation inside a sentence ("Dr. Smith", "the U.S. and")
    // belongs to it: read apart, it would end the sentence there.
    if (!joined.empty() && joined.back().wordLike && joined.back().end == segments[i].begin &&
        text.substr(segments[i].begin, segments[i].end - segments[i].begin) == "." &&
        abbreviationBeforeWord(text, joined.back(), segments[i].end)) {
      // The segment now includes the period, so the tagger looks up "dr." rather than "dr".
      joined.back().end = segments[i].end;
      continue;
    }
    // A minus sign that opens a number ("to -5 degrees") belongs to it: read
    // apart, it would be a dash.
    if (i + 1 < segments.size() && text.substr(segments[i].begin, segments[i].end - segments[i].begin) == "-" &&
        segments[i + 1].begin == segments[i].end && segments[i + 1].wordLike &&
        text[segments[i + 1].begin] >= '0' && text[segments[i + 1].begin] <= '9' &&
        (segments[i].begin == 0 || std::string_view(" \t\n\r([{").find(text[segments[i].begin - 1]) !=
                                       std::string_view::npos)) {
      // Marked wordLike so that tag() treats "-5" as a word; its digit then makes it a Number
      // unless the lexicon lists it.
      joined.push_back({segments[i].begin, segments[i + 1].end, true});
      ++i;
      continue;
    }
    joined.push_back(segments[i]);
  }
  return joined;
}

// Maps a lower-case treebank tag to a class. The exact test for "nnp" and "nnps" must come before
// the "nn" prefix, which would swallow them. Capitals matter only there: a proper-noun tag on a
// word written in lower case gives Noun. An empty result tells the tagger to try the word's other
// tags.
std::optional<TagClass> classOfTreebankTag(std::string_view tag, bool capitalised) {
  if (tag == "nnp" || tag == "nnps") return capitalised ? TagClass::PersonalName : TagClass::Noun;
  if (tag.starts_with("nn")) return TagClass::Noun;
  if (tag.starts_with("vb") || tag == "md") return TagClass::Verb;
  if (tag.starts_with("jj")) return TagClass::Adjective;
  if (tag.starts_with("rb") || tag == "wrb") return TagClass::Adverb;
  if (tag.starts_with("prp") || tag.starts_with("wp") || tag == "ex") return TagClass::Pronoun;
  if (tag == "dt" || tag == "pdt" || tag == "wdt") return TagClass::Determiner;
  if (tag == "in" || tag == "to") return TagClass::Preposition;
  if (tag == "cc") return TagClass::Conjunction;
  if (tag == "uh") return TagClass::Interjection;
  if (tag == "cd") return TagClass::Number;
  if (tag == "rp" || tag == "pos") return TagClass::Particle;
  if (tag == "fw" || tag == "ls") return TagClass::OtherWord;
  return std::nullopt;  // punc, sym and stray marks
}

// The parts are views into `tags`, which must outlive them. Empty parts from doubled or trailing
// spaces are dropped, so the result can be empty.
std::vector<std::string_view> splitTags(const std::string& tags) {
  std::vector<std::string_view> out;
  for (auto t : text::split(tags, ' ')) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// The tag for a word given the tag chosen for the word before it and the
// most likely tag of the word after it.
std::string_view chooseTag(const std::vector<std::string_view>& candidates, std::string_view previous,
                           std::string_view next) {
  // Candidates run from most to least likely, so the first match is also the likeliest one.
  const auto prefer = [&](auto predicate) -> std::optional<std::string_view> {
    for (auto t : candidates) {
      if (predicate(t)) return t;
    }
    return std::nullopt;
  };
  const auto isVerb = [](std::string_view t) { return t.starts_with("vb"); };
  if (previous == "to" || previous == "md") {
    if (auto t = prefer([](std::string_view t) { return t == "vb"; })) return *t;
  }
  if (previous == "dt" || previous == "prp$" || previous == "pos" || previous == "jj" || previous == "cd") {
    // Between a determiner and a noun a word that can be an adjective is one
    // ("a live show", "a close call").
    if (next == "nn" || next == "nns") {
      // In "a live show" previous is "dt" and next is "nn", so "jj" wins if listed. This must come
      // before the noun rule below, which would otherwise take "nn" for "live".
      if (auto t = prefer([](std::string_view t) { return t == "jj"; })) return *t;
    }
    if (auto t = prefer([](std::string_view t) { return t == "nn" || t == "nns"; })) return *t;
  }
  if (previous == "prp") {
    if (auto t = prefer(isVerb)) return *t;
  }
  // A word that can be a verb and takes a determiner after it is one
  // ("close the door", "read the manual").
  if (next == "dt" && previous != "dt" && previous != "in") {
    if (auto t = prefer([](std::string_view t) { return t == "vb" || t == "vbp"; })) return *t;
  }
  return candidates.front();
}

bool isOpeningContext(std::string_view text, std::size_t begin) {
  if (begin == 0) return true;
  auto before = text::lastCharacter(text.substr(0, begin));
  return text::isWhitespace(before) || before == "(" || before == "[" || before == "{";
}

// Decides by the first code point of the piece alone. `text` and `begin` serve only the straight
// quotes, which look the same on both sides.
std::optional<TagClass> punctuationClass(std::string_view piece, std::string_view text, std::size_t begin) {
  static const std::u32string_view terminators = U".!?\u2026";
  static const std::u32string_view opens = U"([{";
  static const std::u32string_view closes = U")]}";
  static const std::u32string_view openQuotes = U"\u201C\u2018\u00AB";
  static const std::u32string_view closeQuotes = U"\u201D\u2019\u00BB";
  static const std::u32string_view dashes = U"-\u2013\u2014";
  const char32_t c = text::firstScalar(piece);
  if (terminators.find(c) != std::u32string_view::npos) return TagClass::SentenceTerminator;
  if (opens.find(c) != std::u32string_view::npos) return TagClass::OpenParenthesis;
  if (closes.find(c) != std::u32string_view::npos) return TagClass::CloseParenthesis;
  if (openQuotes.find(c) != std::u32string_view::npos) return TagClass::OpenQuote;
  if (closeQuotes.find(c) != std::u32string_view::npos) return TagClass::CloseQuote;
  // In `say "hi"` the quote at byte 4 follows a space and opens; the one at byte 7 follows "i" and
  // closes.
  if (c == U'"' || c == U'\'') return isOpeningContext(text, begin) ? TagClass::OpenQuote : TagClass::CloseQuote;
  if (dashes.find(c) != std::u32string_view::npos) return TagClass::Dash;
  return TagClass::OtherPunctuation;
}

// Unicode files %, &, @ and # under punctuation, not symbols, so the category test alone would
// miss them.
bool isSymbol(char32_t c) {
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_MATH_SYMBOL || category == U_CURRENCY_SYMBOL || category == U_MODIFIER_SYMBOL ||
         category == U_OTHER_SYMBOL || c == U'%' || c == U'&' || c == U'@' || c == U'#';
}

}  // namespace

TagLexicon TagLexicon::load(const ResourceBundle& bundle) {
  auto path = bundle.find("en_pos", "tsv");
  if (!path) throw LexiconError(LexiconError::Kind::missingResource, "en_pos");
  return TagLexicon(readResource(*path, kMaxTagLexiconBytes));
}

// Copies words and tag lists out of `tsv`, so nothing refers to it afterwards. If a word occurs
// twice, the later line wins.
TagLexicon::TagLexicon(std::string_view tsv) {
  for (auto line : text::split(tsv, '\n')) {
    auto tab = line.find('\t');
    // Skips lines with no tab, including the empty part after a final newline, and lines with
    // nothing before the tab.
    if (tab == std::string_view::npos || tab == 0) continue;
    tags_.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
}

// The pointer leads into the map's own storage; the tagger keeps views of it from one word to the
// next.
const std::string* TagLexicon::tags(std::string_view word) const {
  auto it = tags_.find(word);
  return it == tags_.end() ? nullptr : &it->second;
}

std::vector<TaggedToken> PartOfSpeechTagger::tag(std::string_view text) const {
  std::vector<TaggedToken> out;
  // Stays valid across iterations because it views the lexicon's string, not the per-word
  // `lowered`. It is empty at the start, after punctuation and after a word without a lexicon
  // class.
  std::string_view previous;  // the treebank tag chosen for the word before
  const std::vector<Segment> segments = wordSegments(text);
  for (std::size_t index = 0; index < segments.size(); ++index) {
    const Segment& segment = segments[index];
    std::string_view piece = text.substr(segment.begin, segment.end - segment.begin);
    const bool capitalised = text::isUppercase(text::firstCharacter(piece));
    const std::string lowered = text::lower(piece);
    const std::string* known = lexicon_.tags(lowered);
    std::optional<TagClass> tag;
    std::string_view chosen;
    if (known) {
      auto candidates = splitTags(*known);
      if (!candidates.empty()) {
        // Only a guess, as the next word has not been tagged yet: its first listed tag stands in.
        // It stays empty when the next segment is punctuation or an unknown word.
        std::string_view next;
        if (index + 1 < segments.size() && segments[index + 1].wordLike) {
          const Segment& after = segments[index + 1];
          if (const std::string* tags = lexicon_.tags(text::lower(text.substr(after.begin, after.end - after.begin)))) {
            // With a single tag find returns npos, and substr then takes the whole string.
            next = std::string_view(*tags).substr(0, std::string_view(*tags).find(' '));
          }
        }
        chosen = chooseTag(candidates, previous, next);
        tag = classOfTreebankTag(chosen, capitalised);
        // Symbols read as words ("&", "@") take their best word-like tag.
        for (std::size_t i = 0; !tag && i < candidates.size(); ++i) tag = classOfTreebankTag(candidates[i], capitalised);
      }
    }
    if (!segment.wordLike) {
      const char32_t c = text::firstScalar(piece);
      // A lexicon tag survives here only for symbols. A listed comma is still classed by its
      // character, while an unlisted "%" becomes a Noun through symbols(), and an unlisted "$",
      // absent from that table, becomes OtherPunctuation.
      if (!tag || !isSymbol(c)) {
        tag = isSymbol(c) && symbols().count(piece) ? std::optional<TagClass>(TagClass::Noun)
                                                     : punctuationClass(piece, text, segment.begin);
      }
      // Context does not cross punctuation: in "to, close" the "to" no longer asks for a verb.
      previous = {};
    } else if (!tag) {
      // One numeric character is enough. This test precedes the hyphen test, so an unlisted "3-5"
      // is a Number and not an Adjective.
      bool numeric = false;
      for (auto ch : text::characters(piece)) numeric = numeric || text::isNumeric(ch);
      if (numeric) {
        tag = TagClass::Number;
      } else if (piece.find('-') != std::string_view::npos) {
        tag = TagClass::Adjective;
      } else {
        tag = capitalised ? TagClass::PersonalName : TagClass::Noun;
      }
      previous = {};
    } else {
      // Keeps the treebank tag rather than the class, since chooseTag must tell "to" from "in" and
      // both map to Preposition.
      previous = chosen;
    }
    out.push_back({segment.begin, segment.end, tag});
  }
  return out;
}

}  // namespace tolvane::voxmere::lexora
