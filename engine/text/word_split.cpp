/*
 * Splits one word into smaller ones. Each public function collects the byte ranges of its matches
 * from left to right, and apply cuts the word there, joins or drops pieces by the behavior, and
 * appends the result to out. The literal search compares bytes, while the regex and digit splits
 * decode the text and so fail on invalid UTF-8.
 */
#include "engine/text/word_split.h"

#include <algorithm>
#include <string>

#include "engine/text/unicode.h"

namespace nerrin::word_split {
namespace {

using Behavior = Tokenizer::SplitBehavior;

struct Range {
  std::size_t begin;
  std::size_t end;
};

struct Segment {
  std::size_t begin;
  std::size_t end;
  bool match;
};

// Cuts the word at the matches and applies the behavior.
void apply(const Tokenizer::Word& word, const std::vector<Range>& matches, Behavior behavior,
           std::vector<Tokenizer::Word>& out) {
  // Segments alternate between gaps and matches and cover the whole word; adjacent matches have no
  // gap between them. The matches must be ascending and must not overlap.
  std::vector<Segment> segments;
  segments.reserve(2 * matches.size() + 1);
  std::size_t pos = 0;
  for (const Range& m : matches) {
    if (m.begin > pos) segments.push_back({pos, m.begin, false});
    segments.push_back({m.begin, m.end, true});
    pos = m.end;
  }
  if (pos < word.text.size()) segments.push_back({pos, word.text.size(), false});

  std::vector<Segment> kept;
  kept.reserve(segments.size());
  switch (behavior) {
    case Behavior::Removed:
      std::copy_if(segments.begin(), segments.end(), std::back_inserter(kept), [](const Segment& s) { return !s.match; });
      break;
    case Behavior::Isolated:
      kept = segments;
      break;
    case Behavior::MergedWithPrevious:
      // Only a match directly after a gap joins it: "a--b" split at "-" gives "a-", "-", "b".
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].match && i > 0 && !segments[i - 1].match) {
          kept.back().end = segments[i].end;
        } else {
          kept.push_back(segments[i]);
        }
      }
      break;
    case Behavior::MergedWithNext:
      // Walking backwards means the piece to extend is already the last one kept; "a--b" gives
      // "a", "-", "-b". The list is then reversed into text order.
      for (std::size_t i = segments.size(); i-- > 0;) {
        if (segments[i].match && i + 1 < segments.size() && !segments[i + 1].match) {
          kept.back().begin = segments[i].begin;
        } else {
          kept.push_back(segments[i]);
        }
      }
      std::reverse(kept.begin(), kept.end());
      break;
    case Behavior::Contiguous:
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].match && i > 0 && segments[i - 1].match) {
          kept.back().end = segments[i].end;
        } else {
          kept.push_back(segments[i]);
        }
      }
      break;
  }
  out.reserve(out.size() + kept.size());
  for (const Segment& s : kept) {
    // An empty match still separates its neighbours but yields no word itself.
    if (s.begin == s.end) continue;
    // Only a piece at byte 0 can inherit the first flag. If a leading match is removed, no piece
    // carries it.
    out.push_back({word.text.substr(s.begin, s.end - s.begin), s.begin == 0 && word.first});
  }
}

}  // namespace

void split_literal(const Tokenizer::Word& word, std::string_view pattern, Behavior behavior,
                   std::vector<Tokenizer::Word>& out) {
  std::vector<Range> matches;
  const std::string_view text = word.text;
  for (std::size_t hit = text.find(pattern); hit != std::string_view::npos; hit = text.find(pattern, hit + pattern.size())) {
    matches.push_back({hit, hit + pattern.size()});
  }
  apply(word, matches, behavior, out);
}

void split_regex(const Tokenizer::Word& word, const Regex& re, Behavior behavior, std::vector<Tokenizer::Word>& out) {
  const std::u32string text = unicode::decode_utf8(word.text);

  // Matches only move forward, so one cursor converts code-point positions
  // to byte offsets.
  std::size_t cursor_code_point = 0;
  // Widths follow from the code points because decoding rejects overlong forms. In "é1" the code
  // point position 1 becomes byte 2.
  std::size_t cursor_byte = 0;
  auto byte_offset = [&](std::size_t code_point) {
    for (; cursor_code_point < code_point; ++cursor_code_point) {
      const char32_t c = text[cursor_code_point];
      cursor_byte += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return cursor_byte;
  };

  std::vector<Range> matches;
  std::size_t start = 0;
  // No match ends at npos, so an empty match at position 0 is still recorded once.
  std::size_t previous_end = std::u32string::npos;
  std::size_t begin = 0;
  std::size_t end = 0;
  while (re.search(text, start, &begin, &end)) {
    if (begin == end && begin == previous_end) {
      // An empty match right after the previous one would repeat forever.
      start = begin + 1;
      // A start equal to the size is allowed, so the end of the text is searched too.
      if (start > text.size()) break;
      continue;
    }
    const std::size_t byte_begin = byte_offset(begin);
    matches.push_back({byte_begin, byte_offset(end)});
    previous_end = end;
    start = end;
  }
  apply(word, matches, behavior, out);
}

void split_digits(const Tokenizer::Word& word, bool individual, std::vector<Tokenizer::Word>& out) {
  std::vector<Range> matches;
  const std::string_view text = word.text;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const int category = unicode::category(unicode::decode_utf8_at(text, pos, &length));
    if (category == unicode::Nd || category == unicode::Nl || category == unicode::No) {
      matches.push_back({pos, pos + length});
    }
    pos += length;
  }
  // Each digit is its own match, so "a12" gives "a", "1", "2" when individual, and "a", "12"
  // otherwise.
  apply(word, matches, individual ? Behavior::Isolated : Behavior::Contiguous, out);
}

}  // namespace nerrin::word_split
