/*
 * Converts text to Whisper token ids and back through a table of byte sequences and their ranks.
 * The table arrives as rank text, read from a file or derived from a vocab.json, and fromRankText
 * checks it and builds two lookups: bytes to rank for encoding, rank to bytes for decoding.
 * Encoding cuts the text with a regex, then looks up or merges each piece; decoding joins the
 * bytes of the ids and repairs the result. Special ids are not stored: they are computed from the
 * token count and the language count, so both must be right before any id is used.
 */
#include "packages/whisper/whisper_tokenizer.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>

#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/regex/regex.h"

namespace tolvane::whisper {

WhisperTokenizerError::WhisperTokenizerError(Kind kind, const std::string& description)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind) {}

namespace {

constexpr std::size_t kMaximumRankFileBytes = 16u << 20;
// A capacity hint a little above the 50,257 ranks of a multilingual file, not a limit: longer
// tables still load.
constexpr std::size_t kReservedEntries = 51'000;

[[noreturn]] void invalidRankFile(const std::string& why) {
  throw WhisperTokenizerError(WhisperTokenizerError::Kind::invalidRankFile, "The Whisper rank file is invalid: " + why);
}

// Splits at every newline character the rank file may use (LF, CR, CR LF,
// VT, FF, NEL, LS, PS); empty lines are dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(kReservedEntries);
  std::size_t start = 0, i = 0;
  // Ends the current line at `end` and resumes at `next`, moving both cursors together so that no
  // separator byte enters a line. For "a\n\nb" the second cut has end equal to start and adds
  // nothing.
  const auto cut = [&](std::size_t end, std::size_t next) {
    if (end > start) out.push_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f') cut(i, i + 1);
    else if (c == '\r') cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) cut(i, i + 2);
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      cut(i, i + 3);
    else ++i;
  }
  // The last line may lack a newline, so what remains is cut here.
  cut(text.size(), text.size());
  return out;
}

// The UTF-8 text of `bytes`, each maximal invalid subsequence replaced by U+FFFD.
std::string repairedUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t length = 0;
    // Bounds for the second byte only; later bytes use the full 0x80 to 0xBF. The narrowed cases
    // below refuse overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte or a byte that cannot start a character is replaced on its own.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Counts the leading bytes that form a valid prefix. E2 82 41 stops at good = 2: one U+FFFD
    // stands for E2 82, and the scan resumes at 41, so the "A" survives.
    std::size_t good = 1;
    while (good < length && i + good < n) {
      const unsigned char next = s[i + good];
      if (next < (good == 1 ? lo : 0x80) || next > (good == 1 ? hi : 0xBF)) break;
      ++good;
    }
    if (good == length) out.append(bytes, i, length);
    else out += "\xEF\xBF\xBD";
    i += good;
  }
  return out;
}

// The alternatives are tried in order, so a suffix such as "'t" splits off before the punctuation
// branch can take its apostrophe. `\s+(?!\S)` gives back the last blank before a word: "a  b"
// becomes "a", " ", " b", which lets the word match tokens that begin with a space. The pattern is
// built once, on first use.
const Regex& pretokenizer() {
  static const Regex pattern(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return pattern;
}

}  // namespace

// A code's position fixes its token id, so inserting or reordering entries shifts the ids after
// it. "yue" is last, at index 99, and is therefore absent from a model with 99 languages.
const std::vector<std::string_view>& whisperLanguageCodes() {
  static const std::vector<std::string_view> codes = {
      "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
      "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
      "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
      "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
      "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
      "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return codes;
}

WhisperTokenizer WhisperTokenizer::fromRankFile(const std::filesystem::path& file, int numLanguages) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), file.string());
  std::string text;
  char buffer[65'536];
  // The final short read sets the fail state yet still delivers bytes, hence the gcount test. The
  // size check inside the loop stops an oversized file after at most one extra buffer.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaximumRankFileBytes) invalidRankFile("larger than 16 MiB");
  }
  // The loop also ends on a read error; without this test a truncated table would go on to be
  // parsed.
  if (in.bad()) throw std::system_error(std::make_error_code(std::errc::io_error), file.string());
  return fromRankText(text, numLanguages);
}

std::string WhisperTokenizer::rankTextFromVocabulary(std::string_view vocabularyJson) {
  // The byte-level alphabet: printable Latin-1 bytes stand for themselves, the
  // others for U+0100 onwards in byte order.
  std::map<char32_t, std::uint8_t> byteOf;
  char32_t next = 0x100;
  // 68 bytes are not printable and take U+0100 to U+0143. The space, 0x20, follows the 32 control
  // bytes and so becomes U+0120; a raw space in a token is not in the map and is refused.
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    byteOf[printable ? static_cast<char32_t>(b) : next++] = static_cast<std::uint8_t>(b);
  }
  json::Json vocabulary;
  // Both malformed JSON and a top level that is not an object surface as invalidRankFile, so
  // callers handle one error type.
  try {
    vocabulary = json::parse(vocabularyJson);
    json::asObject(vocabulary, "vocab.json");
  } catch (const json::JsonError& e) {
    invalidRankFile(e.what());
  }
  const auto eot = vocabulary.find("<|endoftext|>");
  if (eot == vocabulary.end() || !eot->is_number_integer()) invalidRankFile("the vocabulary has no <|endoftext|>");
  const std::int64_t ordinary = eot->get<std::int64_t>();
  std::string text;
  for (const auto& [token, id] : vocabulary.items()) {
    if (!id.is_number_integer()) invalidRankFile("a vocabulary id is not a number");
    // Ids from <|endoftext|> upwards are left out because the tokenizer numbers the specials
    // itself. Output order does not matter, since fromRankText sorts by rank.
    if (id.get<std::int64_t>() >= ordinary) continue;
    std::string bytes;
    const auto* utf8 = reinterpret_cast<const std::uint8_t*>(token.data());
    for (std::size_t i = 0; i < token.size();) {
      // Two-byte UTF-8 at most: the alphabet ends at U+0143.
      char32_t c = utf8[i];
      // U+0120 is stored as C4 A0: (0x04 << 6) | 0x20 gives 0x120, which maps back to byte 0x20.
      if (c >= 0xC0 && c < 0xE0 && i + 1 < token.size() && (utf8[i + 1] & 0xC0) == 0x80) {
        c = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
        i += 2;
      } else if (c < 0x80) {
        i += 1;
      } else {
        c = 0;  // longer or broken UTF-8: outside the alphabet
        i = token.size();
      }
      const auto found = c == 0 ? byteOf.end() : byteOf.find(c);
      if (found == byteOf.end()) invalidRankFile("a vocabulary token is not byte-level: " + token);
      bytes.push_back(static_cast<char>(found->second));
    }
    // The published vocabulary holds an empty token; "=" is its base64 here.
    text += (bytes.empty() ? std::string("=") : json::base64Encode(bytes)) + " " + std::to_string(id.get<std::int64_t>()) + "\n";
  }
  return text;
}

WhisperTokenizer WhisperTokenizer::fromRankText(std::string_view text, int numLanguages) {
  // languageToken indexes the code table up to this count without a bounds check of its own, so
  // the range is enforced here.
  if (numLanguages < 0 || numLanguages > static_cast<int>(whisperLanguageCodes().size()))
    invalidRankFile("unsupported language count");
  struct Entry {
    std::string bytes;
    std::int64_t rank;
  };
  std::vector<Entry> entries;
  entries.reserve(kReservedEntries);
  for (std::string_view line : lines(text)) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // Only spaces separate fields, and runs of them count as one. A line of spaces alone yields no
    // fields and is refused.
    while (i < line.size()) {
      const std::size_t space = line.find(' ', i);
      const std::size_t end = space == std::string_view::npos ? line.size() : space;
      if (end > i) pieces.push_back(line.substr(i, end - i));
      i = end + 1;
    }
    if (pieces.size() != 2) invalidRankFile("a line does not hold two fields");
    std::int64_t rank = 0;
    const auto [end, error] = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), rank);
    // The whole field must be consumed, so "1x" fails here. A negative rank parses but fails the
    // sequence check below.
    if (error != std::errc() || end != pieces[1].data() + pieces[1].size()) invalidRankFile("a rank is not a number");
    std::string bytes;
    // A field of "=" signs alone, which the decoder may refuse, stands for an empty token.
    if (const auto decoded = json::base64Decode(pieces[0])) bytes.assign(decoded->begin(), decoded->end());
    else if (pieces[0].find_first_not_of('=') != std::string_view::npos) invalidRankFile("a token is not base64");
    entries.push_back({std::move(bytes), rank});
  }
  // After sorting, each rank must equal its position, which exposes gaps and repeats alike: 0, 1,
  // 3 fails at position 2, and 0, 0 fails at position 1.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  // Half the int32 range leaves room for the language, task and timestamp ids added on top of the
  // token count.
  if (entries.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
    invalidRankFile("too many tokens");
  WhisperTokenizer t;
  t.tokenBytes_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].rank != static_cast<std::int64_t>(i)) invalidRankFile("ranks are not 0 to n-1");
    // The map copies the bytes, so this must precede the move on the next line.
    t.ranks_[entries[i].bytes] = static_cast<std::int32_t>(i);  // a repeated sequence keeps the higher rank
    t.tokenBytes_.push_back(std::move(entries[i].bytes));
  }
  t.n_ = static_cast<std::int32_t>(entries.size());
  t.numLanguages_ = numLanguages;
  return t;
}

// Codes match exactly, so "EN" is refused. With 50,257 ordinary tokens sot is 50,258 and "en", at
// index 0, gets 50,259.
std::int32_t WhisperTokenizer::languageToken(std::string_view code) const {
  const auto& codes = whisperLanguageCodes();
  for (int i = 0; i < numLanguages_; ++i)
    if (codes[static_cast<std::size_t>(i)] == code) return sot() + 1 + i;
  throw WhisperTokenizerError(WhisperTokenizerError::Kind::unsupportedLanguage,
                              "The Whisper model does not support the language " + std::string(code));
}

std::vector<std::int32_t> WhisperTokenizer::allLanguageTokens() const {
  std::vector<std::int32_t> out;
  for (int i = 0; i < numLanguages_; ++i) out.push_back(sot() + 1 + i);
  return out;
}

// Null means no such token, which keeps rank 0 distinguishable. The pointer refers into the map
// and lives only as long as the tokenizer.
const std::int32_t* WhisperTokenizer::rankOf(std::string_view bytes) const {
  const auto found = ranks_.find(bytes);
  return found == ranks_.end() ? nullptr : &found->second;
}

// Starts from single bytes and repeatedly joins the adjacent pair whose combined bytes have the
// lowest rank, the leftmost on a tie. If "bc" ranks 260 and "ab" 300, "abc" becomes "a", "bc"; the
// two then join only if "abc" is itself a token.
std::vector<std::int32_t> WhisperTokenizer::bytePairEncode(std::string_view piece) const {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < piece.size(); ++i) parts.push_back(piece.substr(i, 1));
  while (parts.size() >= 2) {
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    std::size_t at = parts.size();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // Parts are neighbouring views of one buffer, so a view from the first part's start with
      // both lengths covers the pair without copying. Each merge keeps that adjacency.
      const std::string_view joined(parts[i].data(), parts[i].size() + parts[i + 1].size());
      if (const std::int32_t* rank = rankOf(joined); rank != nullptr && *rank < best) {
        best = *rank;
        at = i;
      }
    }
    if (at == parts.size()) break;
    parts[at] = std::string_view(parts[at].data(), parts[at].size() + parts[at + 1].size());
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  // A part without a rank yields no id, which can happen only for a single byte the table lacks.
  std::vector<std::int32_t> out;
  for (std::string_view part : parts)
    if (const std::int32_t* rank = rankOf(part)) out.push_back(*rank);
  return out;
}

// Pieces that are whole tokens skip merging. Text that spells a special token gets no special
// treatment and is encoded like other text.
std::vector<std::int32_t> WhisperTokenizer::encode(std::string_view text) const {
  std::vector<std::int32_t> out;
  pretokenizer().forEachMatch(text, [&](const Regex::Match& match) {
    const std::string_view piece = text.substr(match.begin, match.end - match.begin);
    if (const std::int32_t* rank = rankOf(piece)) out.push_back(*rank);
    else {
      const std::vector<std::int32_t> merged = bytePairEncode(piece);
      out.insert(out.end(), merged.begin(), merged.end());
    }
  });
  return out;
}

// Special, timestamp and negative ids are skipped. Repair waits until all bytes are joined because
// a character may span tokens: the two halves of "é" decode correctly together, but the first
// alone gives U+FFFD.
std::string WhisperTokenizer::decode(std::span<const std::int32_t> ids) const {
  std::string bytes;
  for (std::int32_t id : ids)
    if (id >= 0 && id < n_) bytes += tokenBytes_[static_cast<std::size_t>(id)];
  return repairedUtf8(bytes);
}

std::vector<std::int32_t> WhisperTokenizer::nonSpeechTokens() const {
  std::vector<std::string> symbols = {"\""};
  const std::string_view singles[] = {"#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\",
                                      "]", "^", "_", "`", "{", "|", "}", "~", "「", "」", "『", "』"};
  symbols.insert(symbols.end(), std::begin(singles), std::end(singles));
  const std::string_view multis[] = {"<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"",
                                     "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪"};
  symbols.insert(symbols.end(), std::begin(multis), std::end(multis));
  const std::string_view music[] = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
  std::set<std::int32_t> out;
  // These two contribute their first id even when they encode to several. The hyphen and
  // apostrophe without a leading space are not listed, so they stay available inside words.
  for (std::string_view start : {" -", " '"})
    if (const auto ids = encode(start); !ids.empty()) out.insert(ids.front());
  const auto add = [&](const std::string& symbol, bool isMusic) {
    for (const std::string& text : {symbol, " " + symbol}) {
      const std::vector<std::int32_t> ids = encode(text);
      // A symbol of several tokens is skipped, since its first token may also begin unrelated
      // text. Music symbols are the exception and add their first id. The set removes repeats and
      // yields ascending order.
      if (ids.size() == 1 || (isMusic && !ids.empty())) out.insert(ids.front());
    }
  };
  for (const std::string& s : symbols) add(s, false);
  for (std::string_view m : music) add(std::string(m), true);
  return {out.begin(), out.end()};
}

}  // namespace tolvane::whisper
