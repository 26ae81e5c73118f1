/*
 * Turns text into token ids in stages. encode checks the UTF-8, cuts out added tokens found in the
 * raw text and hands each gap to encode_segment, which normalizes it and cuts out a second set of
 * tokens. encode_piece splits what remains into words, and bpe merges the characters of each word.
 * The stages append to one shared id vector, so gaps and tokens must be reported from left to
 * right. words follows the same route up to the split but looks for no added tokens.
 */
#include <algorithm>

#include "engine/core/error.h"
#include "engine/text/byte_level.h"
#include "engine/text/tokenizer.h"
#include "engine/text/tokenizer_text.h"
#include "engine/text/unicode.h"
#include "engine/text/word_split.h"

namespace nerrin {
namespace {

using tokenizer_text::replace_all;
using tokenizer_text::utf8_char_len;

// One piece of the word being merged, linked to its neighbours by index, with -1 for none. A merge
// keeps the left symbol and leaves the right one in place with length 0, so positions held by
// queued candidates stay valid.
struct Symbol {
  std::int32_t id;
  std::int32_t previous;
  std::int32_t next;
  std::uint64_t length;  // 0: merged away
};

// A proposed merge of the symbol at position with the one after it. Entries stay queued when their
// symbols change, so merged, the id the merge would produce, is kept for the check made when the
// entry is popped.
struct Candidate {
  std::int32_t rank;
  std::int32_t position;
  std::int32_t merged;
};

// Orders the queue so that its top is the smallest rank, then the leftmost.
struct LaterCandidate {
  // The standard heap functions keep the greatest element on top, so the comparison is reversed:
  // rank 5 against rank 2 gives true, and rank 2 surfaces first.
  bool operator()(const Candidate& a, const Candidate& b) const {
    return a.rank != b.rank ? a.rank > b.rank : a.position > b.position;
  }
};

// A letter, a number or '_': what a single-word added token must not touch.
bool word_character(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  const char32_t c = unicode::decode_utf8_at(text, pos, &length);
  const int category = unicode::category(c);
  // The range tests depend on the order of the category constants: values up to Lo count as
  // letters, Nd through No as numbers.
  return c == U'_' || category <= unicode::Lo || (category >= unicode::Nd && category <= unicode::No);
}

// The start of the character that ends at byte end.
std::size_t previous_character(std::string_view text, std::size_t end) {
  // end must be above 0, or the subtraction wraps. Continuation bytes look like 10xxxxxx, so for
  // text ending in C3 A9 the loop steps back over A9 and stops at C3.
  std::size_t pos = end - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

bool space_at(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  return unicode::is_space(unicode::decode_utf8_at(text, pos, &length));
}

// Scans text for added tokens of the trie, longest first at each position,
// calling gap(begin, end) for the text between them and token(index) for each.
// A single-word token touching a word character is no match (the scan goes
// on after it); lstrip and rstrip tokens take the whitespace beside them.
template <typename Gap, typename Token>
void scan_added_tokens(const Tokenizer::Trie& trie, const std::vector<Tokenizer::AddedToken>& tokens,
                       std::string_view text, Gap gap, Token token) {
  // Start of the text not yet reported. It moves only when a token is accepted, so unmatched bytes
  // and rejected tokens stay in the next gap.
  std::size_t segment = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = 0;
    const int index = trie.longest_match(text, pos, &end);
    if (index < 0) {
      ++pos;
      continue;
    }
    const Tokenizer::AddedToken& added = tokens[static_cast<std::size_t>(index)];
    if (added.single_word && ((pos > 0 && word_character(text, previous_character(text, pos))) ||
                              (end < text.size() && word_character(text, end)))) {
      // No shorter token is tried at this position. With a single-word token "ab", the text "xab"
      // is reported whole as one gap.
      pos = end;
      continue;
    }
    std::size_t start = pos;
    if (added.lstrip) {
      // Stopping at segment keeps lstrip from taking back text that an earlier token already
      // consumed.
      while (start > segment && space_at(text, previous_character(text, start))) {
        start = previous_character(text, start);
      }
    }
    if (added.rstrip) {
      std::size_t length = 0;
      while (end < text.size() && space_at(text, end)) {
        unicode::decode_utf8_at(text, end, &length);
        end += length;
      }
    }
    // Adjacent tokens, or a token at the very start, produce no empty gap.
    if (segment < start) gap(segment, start);
    token(index);
    // end already includes whitespace taken by rstrip, so that whitespace never reaches the next
    // gap.
    segment = pos = end;
  }
  if (segment < text.size()) gap(segment, text.size());
}

}  // namespace

// Walks the key from node 0, which must already exist, and adds a node for each byte not yet on
// the path. value must not be negative, because longest_match reads a negative value as "no key
// ends here". Inserting a key again replaces its value.
void Tokenizer::Trie::insert(std::string_view key, int value) {
  std::size_t node = 0;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    const auto it = nodes_[node].children.find(byte);
    if (it != nodes_[node].children.end()) {
      node = static_cast<std::size_t>(it->second);
      continue;
    }
    // The walk holds an index and looks the parent up again after the append, so it does not rely
    // on nodes staying in place while nodes_ grows.
    nodes_.emplace_back();
    const auto child = static_cast<std::int32_t>(nodes_.size() - 1);
    nodes_[node].children.emplace(byte, child);
    node = static_cast<std::size_t>(child);
  }
  nodes_[node].value = value;
}

// Follows the text until no child fits, remembering the last node that held a value. With keys
// "<a>" and "<a>b", the text "<a>bab" first records the three-byte key, then replaces it with the
// four-byte one. end is written only on a match, and the root's value is not read, so a match
// covers at least one byte and the scan always advances.
int Tokenizer::Trie::longest_match(std::string_view text, std::size_t pos, std::size_t* end) const {
  int found = -1;
  std::size_t node = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const auto& children = nodes_[node].children;
    const auto it = children.find(static_cast<unsigned char>(text[i]));
    if (it == children.end()) break;
    node = static_cast<std::size_t>(it->second);
    if (nodes_[node].value >= 0) {
      found = nodes_[node].value;
      *end = i + 1;
    }
  }
  return found;
}

std::vector<int> Tokenizer::encode(std::string_view text, bool add_special) const {
  // A pass made only for validation: utf8_char_len fails on malformed input, so an error is raised
  // before any id is produced.
  for (std::size_t pos = 0; pos < text.size();) pos += utf8_char_len(text, pos);
  std::vector<int> ids;
  ids.reserve(text.size() / 3 + template_prefix_.size() + template_suffix_.size());
  if (add_special) ids.insert(ids.end(), template_prefix_.begin(), template_prefix_.end());
  if (!raw_trie_.empty() && !text.empty()) {
    // Each gap passes its start as the offset, which lets encode_segment tell the opening text
    // from text that follows a token.
    scan_added_tokens(
        raw_trie_, added_tokens_, text,
        [&](std::size_t a, std::size_t b) { encode_segment(text.substr(a, b - a), a, ids); },
        [&](int index) { ids.push_back(added_tokens_[static_cast<std::size_t>(index)].id); });
  } else {
    encode_segment(text, 0, ids);
  }
  if (add_special) ids.insert(ids.end(), template_suffix_.begin(), template_suffix_.end());
  return ids;
}

// offset is only compared with zero. Normalizing can change lengths, so positions in the
// normalized string cannot be mapped back by adding it.
void Tokenizer::encode_segment(std::string_view text, std::size_t offset, std::vector<int>& ids) const {
  const std::string normalized = normalize(text);
  if (normalized.empty()) return;
  if (normalized_trie_.empty()) {
    encode_piece(normalized, offset == 0, ids);
    return;
  }
  const std::string_view view = normalized;
  // Only a piece at the start of both the segment and the whole text counts as first.
  scan_added_tokens(
      normalized_trie_, added_tokens_, view,
      [&](std::size_t s, std::size_t e) { encode_piece(view.substr(s, e - s), s == 0 && offset == 0, ids); },
      [&](int index) { ids.push_back(added_tokens_[static_cast<std::size_t>(index)].id); });
}

// first travels with the word into pre_tokenize, where the First prepend scheme of a Metaspace
// step reads it.
void Tokenizer::encode_piece(std::string_view piece, bool first, std::vector<int>& ids) const {
  std::vector<Word> words;
  words.push_back({std::string(piece), first});
  for (const Word& word : pre_tokenize(std::move(words))) bpe(word.text, ids);
}

std::vector<std::string> Tokenizer::words(std::string_view text) const {
  for (std::size_t pos = 0; pos < text.size();) pos += utf8_char_len(text, pos);
  std::vector<std::string> out;
  std::string normalized = normalize(text);
  if (normalized.empty()) return out;
  std::vector<Word> words;
  // The whole text counts as one first word, so an added token inside it is split like ordinary
  // text.
  words.push_back({std::move(normalized), true});
  for (Word& word : pre_tokenize(std::move(words))) out.push_back(std::move(word.text));
  return out;
}

// Each step works on the output of the one before, so the order of normalizers_ affects the
// result.
std::string Tokenizer::normalize(std::string_view text) const {
  std::string out(text);
  for (const NormalizerStep& step : normalizers_) {
    switch (step.kind) {
      case NormalizerStep::Replace:
        out = replace_all(out, step.pattern, step.content);
        break;
      case NormalizerStep::Prepend:
        // Empty text stays empty, so that it yields no tokens rather than a lone prefix.
        if (!out.empty()) out.insert(0, step.content);
        break;
      default:
        out = unicode::nfc(out);
        break;
    }
  }
  return out;
}

// Runs the steps in order. Each one reads words and appends its pieces to next, and the swap then
// makes those pieces the input of the following step.
std::vector<Tokenizer::Word> Tokenizer::pre_tokenize(std::vector<Word> words) const {
  std::vector<Word> next;
  for (const PreTokenizerStep& step : pre_tokenizers_) {
    // After a swap, next still holds the previous step's input.
    next.clear();
    for (Word& word : words) {
      switch (step.kind) {
        case PreTokenizerStep::Split:
          if (step.regex) {
            word_split::split_regex(word, *step.regex, step.behavior, next);
          } else {
            word_split::split_literal(word, step.pattern, step.behavior, next);
          }
          break;
        case PreTokenizerStep::Metaspace: {
          Word marked{replace_all(word.text, " ", step.replacement), word.first};
          const bool prepend =
              step.prepend_scheme == Always || (step.prepend_scheme == First && word.first);
          // Text that already starts with the mark does not get a second one: " a" has become mark
          // plus "a" by this point.
          if (prepend && marked.text.compare(0, step.replacement.size(), step.replacement) != 0) {
            marked.text.insert(0, step.replacement);
          }
          if (step.split) {
            // MergedWithNext keeps each mark at the front of the word it introduces.
            word_split::split_literal(marked, step.replacement, SplitBehavior::MergedWithNext, next);
          } else {
            next.push_back(std::move(marked));
          }
          break;
        }
        case PreTokenizerStep::Digits:
          word_split::split_digits(word, step.individual_digits, next);
          break;
        default: {
          // This applies to every word that reaches the step, not just the first one.
          if (step.add_prefix_space && word.text.compare(0, 1, " ") != 0) word.text.insert(0, " ");
          // Marks where this word's pieces begin. Earlier pieces in next are already mapped, and
          // mapping them again would corrupt them. Splitting comes before mapping because the
          // pattern must see the real characters.
          const std::size_t from = next.size();
          if (step.use_regex) {
            word_split::split_regex(word, byte_level_pattern(), SplitBehavior::Isolated, next);
          } else {
            next.push_back(std::move(word));
          }
          const ByteLevelAlphabet& alphabet = byte_level();
          for (std::size_t i = from; i < next.size(); ++i) {
            std::string mapped;
            mapped.reserve(next[i].text.size() * 2);
            for (char c : next[i].text) {
              for (char out : alphabet.chars[static_cast<unsigned char>(c)]) mapped.push_back(out);
            }
            next[i].text = std::move(mapped);
          }
          break;
        }
      }
    }
    words.swap(next);
  }
  return words;
}

// Turns the word into symbols, one per known character, fallback byte or unknown run, then
// repeatedly applies the merge of lowest rank and appends the ids that survive.
void Tokenizer::bpe(const std::string& word, std::vector<int>& ids) const {
  // A word that is not itself in the vocabulary falls through to ordinary merging.
  if (ignore_merges_) {
    if (const auto it = vocabulary_.find(word); it != vocabulary_.end()) {
      ids.push_back(it->second);
      return;
    }
  }

  // Scratch space reused by every word encoded on this thread.
  thread_local std::vector<Symbol> symbols;
  thread_local std::vector<Candidate> storage;
  // Clearing on entry also drops symbols left behind by a word that failed halfway.
  symbols.clear();
  auto emit = [&](std::int32_t id, std::uint64_t length) { symbols.push_back({id, -1, -1, length}); };
  std::uint64_t unk_run = 0;  // bytes of the pending unknown run, 0 for none
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t length = utf8_char_len(word, pos);
    const std::string_view character(word.data() + pos, length);
    std::int32_t id = -1;
    // One- and two-byte characters index a table by code point, which stays below 0x800. C3 A9
    // gives (3 << 6) | 41 = 233, that is U+00E9. Longer characters need a vocabulary lookup.
    if (length <= 2) {
      const auto lead = static_cast<unsigned char>(character[0]);
      const char32_t c =
          length == 1 ? lead : ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(character[1]) & 0x3Fu);
      id = short_char_ids_[c];
    } else if (const auto it = vocabulary_.find(character); it != vocabulary_.end()) {
      id = it->second;
    }
    if (id >= 0) {
      if (unk_run > 0) emit(unk_id_, unk_run);
      unk_run = 0;
      emit(id, length);
    } else if (byte_fallback_ && std::all_of(character.begin(), character.end(), [&](char b) {
                 return byte_ids_[static_cast<unsigned char>(b)] >= 0;
               })) {
      // The pending unknown run is left open here, so its token comes out after these bytes.
      for (char b : character) emit(byte_ids_[static_cast<unsigned char>(b)], 1);
    } else {
      if (unk_id_ < 0) fail("nerrin: tokenizer: character is not in the vocabulary and there is no unk_token");
      // Without fusing, each unknown character gets its own token, so the previous one is emitted
      // before a new run starts.
      if (unk_run > 0 && !fuse_unk_) {
        emit(unk_id_, unk_run);
        unk_run = 0;
      }
      unk_run += length;
    }
    pos += length;
  }
  if (unk_run > 0) emit(unk_id_, unk_run);

  const auto count = static_cast<std::int32_t>(symbols.size());
  // A binary heap whose top is the smallest rank, then the leftmost position.
  std::vector<Candidate>& queue = storage;
  queue.clear();
  // Queues the pair that starts at left, or does nothing if it is the last symbol or the pair has
  // no merge.
  auto push = [&](std::int32_t left) {
    const std::int32_t right = symbols[static_cast<std::size_t>(left)].next;
    if (right < 0) return;
    const MergeTable::Merge* merge =
        merges_.find(symbols[static_cast<std::size_t>(left)].id, symbols[static_cast<std::size_t>(right)].id);
    if (merge == nullptr) return;
    queue.push_back({merge->rank, left, merge->id});
    std::push_heap(queue.begin(), queue.end(), LaterCandidate{});
  };
  // All links must be set before the first push, which reads next.
  for (std::int32_t i = 0; i < count; ++i) {
    symbols[static_cast<std::size_t>(i)].previous = i - 1;
    symbols[static_cast<std::size_t>(i)].next = i + 1 < count ? i + 1 : -1;
  }
  for (std::int32_t i = 0; i + 1 < count; ++i) push(i);

  // symbols is not resized in this loop, so the references into it stay valid.
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), LaterCandidate{});
    const Candidate top = queue.back();
    queue.pop_back();
    Symbol& left = symbols[static_cast<std::size_t>(top.position)];
    // The left symbol was merged away, or has become the last one, since this entry was queued.
    if (left.length == 0 || left.next < 0) continue;
    Symbol& right = symbols[static_cast<std::size_t>(left.next)];
    const MergeTable::Merge* merge = merges_.find(left.id, right.id);
    // The pair may have changed. For "aab" with "a b" ranked before "a a", merging at position 1
    // leaves "a", "ab", and the queued "a a" at position 0 finds no merge and is dropped.
    if (merge == nullptr || merge->id != top.merged) continue;
    left.id = top.merged;
    left.length += right.length;
    right.length = 0;
    left.next = right.next;
    if (left.next >= 0) symbols[static_cast<std::size_t>(left.next)].previous = top.position;
    // The merged symbol forms new pairs on both sides, and only these need queuing.
    if (left.previous >= 0) push(left.previous);
    push(top.position);
  }
  for (const Symbol& s : symbols) {
    if (s.length != 0) ids.push_back(s.id);
  }
}

}  // namespace nerrin
