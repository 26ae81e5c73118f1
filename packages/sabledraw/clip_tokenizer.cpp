/*
 * Turns text into CLIP token ids by byte-level pair merging. fromFiles parses the vocabulary and
 * merges texts and hands them to the constructor, which checks them and ranks the merge rules by
 * position. tokenize lowercases and normalizes the text, collapses whitespace and cuts the result
 * into pieces with pattern_; bpe merges each piece into tokens, whose ids go between the start and
 * end ids. bpe keeps its results in cache_, so a repeated piece is merged once.
 */
#include "packages/sabledraw/clip_tokenizer.h"

#include <array>
#include <limits>

#include "platform/json/strict_json.h"
#include "platform/regex/regex.h"
#include "platform/unicode/unicode.h"

namespace tolvane::sabledraw {
namespace {

// Marks a token that ends a piece; without it "low" as a whole piece and "low" as the start of a
// longer one would be the same token.
constexpr const char* kWordEnd = "</w>";

// The byte-level alphabet of CLIP's vocabulary: printable Latin-1 bytes
// stand for themselves, the other 68 bytes for the code points from U+0100
// on, in byte order. Every UTF-8 byte therefore has a one-character name.
const std::array<std::string, 256>& byteAlphabet() {
  static const std::array<std::string, 256> alphabet = [] {
    std::array<std::string, 256> a;
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Byte 32, the space, is the 33rd byte that is not printable, so it becomes U+0120.
      unicode::appendUtf8(a[static_cast<std::size_t>(b)], printable ? static_cast<char32_t>(b) : next++);
    }
    return a;
  }();
  return alphabet;
}

// Runs of spaces give no empty parts, so two words with several spaces between them are still two
// parts.
std::vector<std::string> splitOnSpaces(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) parts.push_back(line.substr(i, j - i));
    i = j;
  }
  return parts;
}

// The space keeps "ab" + "c" apart from "a" + "bc". Neither side contains one, since byteAlphabet
// maps the space byte to another character.
std::string pairKey(const std::string& a, const std::string& b) { return a + ' ' + b; }

}  // namespace

CLIPTokenizer::CLIPTokenizer(const std::vector<std::string>& merges,
                             std::unordered_map<std::string, std::int64_t> vocabulary,
                             std::optional<std::int64_t> vocabularySize)
    : pattern_(std::make_unique<Regex>(
          R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)")),
      whitespace_(std::make_unique<Regex>(R"(\s+)")),
      vocabulary_(std::move(vocabulary)) {
  for (std::size_t i = 0; i < merges.size(); ++i) {
    const std::vector<std::string> parts = splitOnSpaces(merges[i]);
    if (parts.size() != 2) {
      throw CLIPTokenizerLoadError("merge rule " + std::to_string(i) + " is not two parts: \"" + merges[i] + "\"");
    }
    // The position in the list is the rank, and a lower rank merges first; a second entry for a
    // pair would make its rank ambiguous.
    if (!ranks_.emplace(pairKey(parts[0], parts[1]), static_cast<std::int64_t>(i)).second) {
      throw CLIPTokenizerLoadError("merge rule " + std::to_string(i) + " repeats the pair \"" + merges[i] + "\"");
    }
  }
  // Within these limits the casts to 32 bits below and in tokenize lose nothing. A vocabulary size
  // of 100 admits ids 0 to 99.
  const std::int64_t limit = vocabularySize.value_or(std::numeric_limits<std::int32_t>::max());
  for (const auto& [token, id] : vocabulary_) {
    if (id < 0 || id >= limit || id > std::numeric_limits<std::int32_t>::max()) {
      throw CLIPTokenizerLoadError("vocabulary id " + std::to_string(id) + " of \"" + token + "\" is out of range");
    }
  }
  const auto bos = vocabulary_.find(kBos);
  const auto eos = vocabulary_.find(kEos);
  if (bos == vocabulary_.end() || eos == vocabulary_.end()) {
    throw CLIPTokenizerLoadError("the vocabulary lacks the start or end token");
  }
  bosToken_ = static_cast<std::int32_t>(bos->second);
  eosToken_ = static_cast<std::int32_t>(eos->second);
  // Seeded so that bpe returns these two whole instead of splitting them into bytes.
  cache_[kBos] = {kBos};
  cache_[kEos] = {kEos};
}

CLIPTokenizer::~CLIPTokenizer() = default;

std::unique_ptr<CLIPTokenizer> CLIPTokenizer::fromFiles(std::string_view vocabularyJSON, std::string_view mergesText,
                                                        std::optional<std::int64_t> vocabularySize) {
  if (vocabularyJSON.size() > kMaximumVocabularyBytes || mergesText.size() > kMaximumMergesBytes) {
    throw CLIPTokenizerLoadError("the vocabulary or merges file is larger than 8 MiB");
  }
  std::unordered_map<std::string, std::int64_t> vocabulary;
  try {
    const json::Json object = json::parse(vocabularyJSON);
    json::asObject(object, "");
    for (auto it = object.begin(); it != object.end(); ++it) {
      vocabulary.emplace(it.key(), json::asInt<std::int64_t>(it.value(), it.key()));
    }
  } catch (const json::JsonError& error) {
    throw CLIPTokenizerLoadError(std::string("the vocabulary is unreadable: ") + error.what());
  }
  std::vector<std::string> merges;
  bool header = true;
  std::size_t start = 0;
  while (start <= mergesText.size()) {
    std::size_t end = mergesText.find('\n', start);
    if (end == std::string_view::npos) end = mergesText.size();
    std::string_view line = mergesText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line is dropped whatever it holds and blank lines are skipped, so rule numbers in
    // errors count only the lines kept.
    if (header) {
      header = false;
    } else if (!line.empty()) {
      merges.emplace_back(line);
    }
    start = end + 1;
  }
  return std::make_unique<CLIPTokenizer>(merges, std::move(vocabulary), vocabularySize);
}

const std::vector<std::string>& CLIPTokenizer::bpe(const std::string& piece) {
  if (const auto hit = cache_.find(piece); hit != cache_.end()) return hit->second;
  const auto& alphabet = byteAlphabet();
  std::vector<std::string> units;
  units.reserve(piece.size());
  for (unsigned char b : piece) units.push_back(alphabet[b]);
  // The next step needs a last unit, so an empty piece returns early with an empty list.
  if (units.empty()) return cache_[piece];
  units.back() += kWordEnd;

  constexpr std::int64_t kUnranked = std::numeric_limits<std::int64_t>::max();
  // Each round merges the pair of lowest rank. With rules for l + o and then lo + w, where the w
  // carries kWordEnd, "low" goes from l, o, w to lo, w and then to one token.
  while (units.size() > 1) {
    std::int64_t best = kUnranked;
    std::size_t at = 0;
    for (std::size_t k = 0; k + 1 < units.size(); ++k) {
      const auto rank = ranks_.find(pairKey(units[k], units[k + 1]));
      if (rank != ranks_.end() && rank->second < best) {
        best = rank->second;
        at = k;
      }
    }
    if (best == kUnranked) break;
    const std::string first = units[at];
    const std::string second = units[at + 1];
    // One pass: every non-overlapping occurrence of the pair, left to right.
    std::vector<std::string> merged;
    merged.reserve(units.size());
    std::size_t k = 0;
    while (k < units.size()) {
      // Overlaps go to the left: a, a, a under the pair a + a becomes aa, a.
      if (k + 1 < units.size() && units[k] == first && units[k + 1] == second) {
        merged.push_back(first + second);
        k += 2;
      } else {
        merged.push_back(units[k]);
        k += 1;
      }
    }
    units = std::move(merged);
  }
  return cache_.emplace(piece, std::move(units)).first->second;
}

std::vector<std::int32_t> CLIPTokenizer::tokenize(std::string_view text, std::optional<std::size_t> maxLength) {
  // Canonically equivalent spellings give the same bytes, hence the same ids.
  const std::string lower = unicode::nfc(unicode::toLower(text));
  std::string collapsed;
  collapsed.reserve(lower.size());
  std::size_t from = 0;
  // Matches are visited, not listed: a long prompt has tens of thousands.
  whitespace_->forEachMatch(lower, [&](const Regex::Match& run) {
    collapsed.append(lower, from, run.begin - from);
    collapsed += ' ';
    from = run.end;
  });
  collapsed.append(lower, from, std::string::npos);

  std::vector<std::int32_t> ids{bosToken_};
  // The pattern has no branch for whitespace, so spaces only separate pieces, and digits stand
  // alone: "it's 42" gives it, 's, 4 and 2.
  pattern_->forEachMatch(collapsed, [&](const Regex::Match& m) {
    if (m.end == m.begin) return;
    for (const std::string& token : bpe(collapsed.substr(m.begin, m.end - m.begin))) {
      // A token missing from the vocabulary adds no id.
      if (const auto id = vocabulary_.find(token); id != vocabulary_.end()) {
        ids.push_back(static_cast<std::int32_t>(id->second));
      }
    }
  });
  // The end id needs a place: with maxLength 77, ids is cut to 76 before it is appended. A limit
  // of 0 or 1 is ignored, since the start and end ids already take two.
  if (maxLength && *maxLength >= 2 && ids.size() + 1 > *maxLength) ids.resize(*maxLength - 1);
  ids.push_back(eosToken_);
  return ids;
}

}  // namespace tolvane::sabledraw
