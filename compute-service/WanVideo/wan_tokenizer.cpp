/*
 * Turns a prompt into token ids with a Unigram model loaded once by the constructor; afterwards
 * the encoding methods only read the members. Text is cleaned, cut at literal special tokens, and
 * the stretches between are split into words that each start with the U+2581 mark. Each word is
 * then segmented on its own by a best-score search over the vocabulary. The end token is added
 * after truncation and padding comes last, so a cut prompt still ends properly.
 */
#include "compute-service/WanVideo/wan_tokenizer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/unicode/unicode.h"

namespace tolvane::wan {
namespace {

constexpr std::string_view kMetaspace = "\xE2\x96\x81";  // U+2581
constexpr std::uintmax_t kMaxTokenizerBytes = 64u << 20;

// Includes the no-break space U+00A0, so an unescaped &nbsp; collapses like an ordinary space.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points of valid UTF-8 (the service's texts are checked before they
// get here); a stray byte decodes as itself.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length; a continuation byte in lead
    // position falls through to 1.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte instead of reading past it.
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds six bits: E2 96 81 starts as 0x2, becomes 0x96 and then 0x2581.
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Expects the first byte of a character in valid UTF-8; whatever is not a one, two or three byte
// lead counts as four, so callers must clamp to the end of the text.
std::size_t charLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// Being noreturn, it works as a guard in the constructor: code after a check may use the iterator
// that was checked.
[[noreturn]] void corrupt(const std::string& detail) { throw TokenizerFileError(detail); }

}  // namespace

TokenizerFileError::TokenizerFileError(const std::string& detail)
    : DomainError(kDomain, kCorruptFile, "The tokenizer file is corrupt: " + detail) {}

// Makes a single pass and never rescans what it has written, so &amp;lt; comes out as &lt; and
// needs a second call to become <. References it does not recognise stay as they are.
std::string Tokenizer::htmlUnescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  const std::vector<char32_t> cs = codePoints(text);
  std::string out;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (cs[i] != U'&') {
      unicode::appendUtf8(out, cs[i]);
      continue;
    }
    std::size_t semi = std::string::npos;
    // Looks at most 11 code points past the ampersand, so a name can have up to 10; a longer one
    // is left as plain text.
    for (std::size_t j = i + 1; j < cs.size() && j < i + 12; ++j)
      if (cs[j] == U';') {
        semi = j;
        break;
      }
    bool replaced = false;
    if (semi != std::string::npos) {
      std::string name;
      for (std::size_t j = i + 1; j < semi; ++j) unicode::appendUtf8(name, cs[j]);
      std::optional<std::uint64_t> value;
      const auto number = [&](std::string_view digits, int base) -> std::optional<std::uint64_t> {
        if (digits.empty()) return std::nullopt;
        std::uint64_t v = 0;
        for (const char c : digits) {
          int d = -1;
          if (c >= '0' && c <= '9') d = c - '0';
          else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
          else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
          if (d < 0) return std::nullopt;
          v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
          // Checked after each digit, so v is below 2³² before the next multiplication and the
          // 64-bit value cannot wrap, however many digits follow.
          if (v > 0xFFFFFFFFull) return std::nullopt;
        }
        return v;
      };
      std::string named;
      // The hexadecimal form is tested first, because the decimal branch accepts any name starting
      // with # and would then reject the x as a digit.
      if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) {
        value = number(std::string_view(name).substr(2), 16);
      } else if (!name.empty() && name[0] == '#') {
        value = number(std::string_view(name).substr(1), 10);
      } else if (name == "amp") named = "&";
      else if (name == "lt") named = "<";
      else if (name == "gt") named = ">";
      else if (name == "quot") named = "\"";
      else if (name == "apos") named = "'";
      else if (name == "nbsp") named = "\xC2\xA0";
      // Surrogates and values past U+10FFFF are not characters that UTF-8 can carry, so such a
      // reference stays in the text as written.
      if (value && *value <= 0x10FFFF && !(*value >= 0xD800 && *value <= 0xDFFF)) {
        unicode::appendUtf8(out, static_cast<char32_t>(*value));
        replaced = true;
      } else if (!named.empty()) {
        out += named;
        replaced = true;
      }
    }
    if (replaced) {
      i = semi;
    } else {
      // Writes only the ampersand and goes on with the next code point, so a reference inside the
      // rejected stretch is still found: &a&amp; becomes &a&.
      out += '&';
    }
  }
  return out;
}

// Unescaping comes before the whitespace pass, so spaces written as references collapse too.
std::string Tokenizer::clean(std::string_view text) {
  const std::string unescaped = htmlUnescape(htmlUnescape(text));
  std::string out;
  bool pending = false;
  const std::vector<char32_t> cs = codePoints(unescaped);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (isWhiteSpace(cs[i])) {
      // A space is only remembered here and written before the next visible character. Leading
      // whitespace finds out empty and trailing whitespace has no successor, so both vanish.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    unicode::appendUtf8(out, cs[i]);
  }
  return out;
}

// A length below 1 is raised to 1, which leaves room for the end token and keeps textLen_ − 1 from
// going negative in ids(). Every structural check runs before the value it guards is used.
Tokenizer::Tokenizer(const std::filesystem::path& folder, std::int64_t textLen) : textLen_(std::max<std::int64_t>(1, textLen)) {
  const std::filesystem::path file = folder / "tokenizer.json";
  if (std::filesystem::file_size(file) > kMaxTokenizerBytes) corrupt("larger than 64 MiB");  // a read error passes
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const nlohmann::json root = nlohmann::json::parse(text);
  if (!root.is_object()) corrupt("root is not an object");
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) corrupt("no model object");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string() || type->get<std::string>() != "Unigram") corrupt("not Unigram");
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_array()) corrupt("no vocabulary");
  const auto unk = model->find("unk_id");
  if (unk == model->end() || !unk->is_number_integer()) corrupt("no unknown id");
  unkID_ = unk->get<std::int64_t>();
  // The search below turns uncovered characters into the unknown id and has no byte pieces, so a
  // model that relies on them would get wrong ids; it is refused instead.
  if (const auto fallback = model->find("byte_fallback");
      fallback != model->end() && fallback->is_boolean() && fallback->get<bool>())
    corrupt("byte fallback is not supported");
  double lowest = std::numeric_limits<double>::infinity();
  std::int64_t id = 0;
  for (const nlohmann::json& entry : *vocab) {
    if (!entry.is_array() || entry.empty() || !entry.front().is_string() || !entry.back().is_number())
      corrupt("malformed vocabulary entry");
    const std::string piece = entry.front().get<std::string>();
    const double score = entry.back().get<double>();
    // A piece's id is its position in the list. A repeated piece keeps its first id and score, yet
    // id still advances below, so the entries after it keep their positions.
    pieces_.try_emplace(piece, Piece{id, score});
    maxPieceBytes_ = std::max(maxPieceBytes_, piece.size());
    lowest = std::min(lowest, score);
    ++id;
  }
  // Ten below the worst piece, so an unknown character costs more than any single known piece:
  // with a lowest score of −12 it is −22.
  unkScore_ = lowest - 10.0;  // +inf for an empty vocabulary
  if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    for (const nlohmann::json& token : *added) {
      if (!token.is_object()) continue;
      const auto content = token.find("content");
      const auto tokenID = token.find("id");
      if (content == token.end() || !content->is_string() || tokenID == token.end() || !tokenID->is_number_integer())
        continue;
      specials_.emplace_back(content->get<std::string>(), tokenID->get<std::int64_t>());
    }
  }
  // encodeRaw takes the first special that matches, so a longer one must come before another that
  // is its prefix. The stable sort keeps file order among equal lengths.
  std::stable_sort(specials_.begin(), specials_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  const auto special = [this](std::string_view bytes) -> std::optional<std::int64_t> {
    for (const auto& [s, sid] : specials_)
      if (s == bytes) return sid;
    return std::nullopt;
  };
  const auto eos = special("</s>");
  const auto pad = special("<pad>");
  if (!eos || !pad) corrupt("no end or padding token");
  eosID_ = *eos;
  padID_ = *pad;
}

std::vector<std::int64_t> Tokenizer::ids(std::string_view text) const {
  std::vector<std::int64_t> out;
  encodeRaw(clean(text), out);
  // Cuts to textLen_ − 1 to leave the last place for the end token: with a length of 4, six raw
  // ids become three plus the end. With a length of 1 only the end token is left.
  if (static_cast<std::int64_t>(out.size()) > textLen_ - 1) out.resize(static_cast<std::size_t>(textLen_ - 1));
  out.push_back(eosID_);
  return out;
}

Tokenizer::Encoded Tokenizer::encode(std::string_view text) const {
  const std::vector<std::int64_t> list = ids(text);
  Encoded e;
  e.length = static_cast<std::int64_t>(list.size());
  for (std::int64_t i = 0; i < textLen_; ++i) {
    // The mask follows position, not id, so a <pad> typed in the prompt still counts as real text.
    const bool real = i < e.length;
    e.ids.push_back(static_cast<std::int32_t>(real ? list[static_cast<std::size_t>(i)] : padID_));
    e.mask.push_back(real ? 1 : 0);
  }
  return e;
}

// Tries the specials only where a '<' stands and passes the text between them to encodeSegment;
// last marks where the text not yet encoded begins.
void Tokenizer::encodeRaw(std::string_view bytes, std::vector<std::int64_t>& out) const {
  std::size_t last = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] != '<') {
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto& [s, id] : specials_) {
      // An empty special would match without moving i forward, and the loop would never end.
      if (s.empty() || i + s.size() > bytes.size() || bytes.compare(i, s.size(), s) != 0) continue;
      // The text before the special is encoded first, so the ids stay in reading order.
      encodeSegment(bytes.substr(last, i - last), out);
      out.push_back(id);
      i += s.size();
      last = i;
      matched = true;
      break;
    }
    if (!matched) ++i;
  }
  encodeSegment(bytes.substr(last), out);
}

// Replaces spaces with the U+2581 mark and puts one in front if missing, so "a cat" becomes ▁a▁cat
// and is searched as the two words ▁a and ▁cat. A space at the end of a segment becomes a word
// that is the mark alone.
void Tokenizer::encodeSegment(std::string_view bytes, std::vector<std::int64_t>& out) const {
  if (bytes.empty()) return;
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == ' ') {
      if (i > 0 && bytes[i - 1] == ' ') continue;
      s += kMetaspace;
    } else {
      s += bytes[i];
    }
  }
  if (s.compare(0, kMetaspace.size(), kMetaspace) != 0) s.insert(0, kMetaspace);
  std::size_t start = 0;
  while (start < s.size()) {
    // The search starts behind the word's own mark; otherwise it would find that mark again and
    // yield an empty word forever.
    std::size_t next = s.find(kMetaspace, start + kMetaspace.size());
    if (next == std::string::npos) next = s.size();
    viterbi(std::string_view(s).substr(start, next - start), out);
    start = next;
  }
}

// Finds the segmentation with the highest total score. For each byte offset, best holds the top
// score of a path ending there, and from and token hold the last piece of that path; −1 in from
// means not reached yet.
void Tokenizer::viterbi(std::string_view word, std::vector<std::int64_t>& out) const {
  const std::size_t n = word.size();
  std::vector<double> best(n + 1, 0.0);
  std::vector<std::int64_t> from(n + 1, -1), token(n + 1, 0);
  from[0] = 0;
  const auto offer = [&](std::size_t p, std::size_t q, double value, std::int64_t id) {
    // The strict comparison keeps the earlier offer on a tie. Offers arrive by rising start, so
    // the path with the longer last piece wins.
    if (from[q] == -1 || best[q] < value) {
      best[q] = value;
      from[q] = static_cast<std::int64_t>(p);
      token[q] = id;
    }
  };
  for (std::size_t p = 0; p < n;) {
    const std::size_t length = charLength(static_cast<unsigned char>(word[p]));
    if (from[p] != -1 || p == 0) {
      const std::size_t d = std::min(maxPieceBytes_, n - p);
      bool exact = false;
      for (std::size_t l = 1; l <= d; ++l) {
        const auto found = pieces_.find(std::string(word.substr(p, l)));
        if (found == pieces_.end()) continue;
        if (l == length) exact = true;
        offer(p, p + l, best[p] + found->second.score, found->second.id);
      }
      // Without a piece for exactly this character, an unknown step over it is offered. That keeps
      // each character boundary reachable, so the trace back from n always finds a path.
      if (!exact) offer(p, std::min(p + length, n), best[p] + unkScore_, unkID_);
    }
    p += length;
  }
  std::vector<std::int64_t> reversed;
  for (std::size_t e = n; e > 0;) {
    const auto s0 = static_cast<std::size_t>(from[e]);
    if (token[e] != unkID_) {
      reversed.push_back(token[e]);
      e = s0;
      continue;
    }
    // Neighbouring unknown steps are joined into one run that yields a single id: the
    // vocabulary's, if it has the whole run as a piece, or else the unknown id.
    std::size_t s = s0;
    while (s > 0 && token[s] == unkID_) s = static_cast<std::size_t>(from[s]);
    const auto found = pieces_.find(std::string(word.substr(s, e - s)));
    reversed.push_back(found != pieces_.end() ? found->second.id : unkID_);
    e = s;
  }
  out.insert(out.end(), reversed.rbegin(), reversed.rend());
}

}  // namespace tolvane::wan
