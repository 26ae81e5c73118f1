/*
 * Turns text into BERT WordPiece ids as described by a tokenizer.json. Loading checks the file and
 * fills the vocabulary, the normalizer flags, the special ids around a text and the added tokens;
 * a setting this code cannot reproduce throws instead of being ignored. Encoding decodes UTF-8 to
 * code points, cuts out added tokens from the raw text, normalizes the stretches between them and
 * cuts out the added tokens that match normalized text. What remains is split into words at white
 * space and punctuation, and each word is spelt in vocabulary pieces.
 */
#include "compute-service/ArrayLibrary/wordpiece_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tolvane::array {
namespace {

// Bounds the entries of the vocabulary and, separately, of the added tokens.
constexpr std::size_t kMaxVocabulary = 1 << 21;

// Malformed bytes become U+FFFD instead of failing; normalize drops that character when text
// cleaning is on.
std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Values that have no UTF-8 form, such as surrogates, are left out.
std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    std::uint8_t buffer[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

bool isBertWhitespace(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Tab, line feed and carriage return are control characters in Unicode. They are excepted because
// normalize tests for controls first and would otherwise delete them, joining the words on either
// side.
bool isBertControl(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR;
}

// The ASCII ranges take in characters such as $, + and ~, which Unicode classes as symbols and the
// category test below would miss.
bool isBertPunctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

// Kana and Hangul lie outside these ranges, so they stay joined in words like letters of an
// alphabet.
bool isCjkIdeograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The tokenizers library's word characters for single-word added tokens.
bool isWordCharacter(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

bool isStrippedSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// A null counts as absent and gives the fallback; any other value that is not a Boolean throws.
bool flag(const nlohmann::json& object, const char* key, bool fallback) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  if (!found->is_boolean()) throw TokenizerError(std::string("tokenizer: ") + key + " is not a Boolean");
  return found->get<bool>();
}

std::int32_t vocabularyID(const std::unordered_map<std::string, std::int32_t>& vocab, const std::string& token) {
  const auto found = vocab.find(token);
  if (found == vocab.end()) throw TokenizerError("tokenizer: special token not in the vocabulary: " + token);
  return found->second;
}

std::string readBounded(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw TokenizerError("tokenizer file unreadable: " + error.message());
  if (size > WordPieceTokenizer::kMaxFileBytes) throw TokenizerError("tokenizer file larger than 64 MiB");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Answers false for text that is not JSON or holds another model type, but a file that is
// unreadable or too large still throws from readBounded.
bool WordPieceTokenizer::isWordPieceFile(const std::filesystem::path& file) {
  const nlohmann::json root = nlohmann::json::parse(readBounded(file), nullptr, false);
  if (!root.is_object() || !root.contains("model") || !root["model"].is_object()) return false;
  return root["model"].value("type", "") == "WordPiece";
}

WordPieceTokenizer WordPieceTokenizer::load(const std::filesystem::path& file) { return fromJson(readBounded(file)); }

WordPieceTokenizer WordPieceTokenizer::fromJson(std::string_view text) {
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  // A failed parse yields a discarded value, which is no object either, so this one test covers
  // both cases.
  if (!root.is_object()) throw TokenizerError("tokenizer: not a JSON object");
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object() || model->value("type", "") != "WordPiece")
    throw TokenizerError("tokenizer: the model is not WordPiece");
  WordPieceTokenizer t;
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object() || vocab->size() > kMaxVocabulary)
    throw TokenizerError("tokenizer: WordPiece vocabulary missing or too large");
  for (const auto& [token, id] : vocab->items()) {
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() >= INT32_MAX)
      throw TokenizerError("tokenizer: vocabulary id out of range for " + token);
    t.vocab_.emplace(token, id.get<std::int32_t>());
  }
  // The unknown token must be in the vocabulary, since appendWord falls back to its id.
  t.unknownID_ = vocabularyID(t.vocab_, model->value("unk_token", std::string("[UNK]")));
  t.continuingPrefix_ = model->value("continuing_subword_prefix", std::string("##"));
  const auto maxChars = model->value("max_input_chars_per_word", std::int64_t{100});
  if (maxChars < 1) throw TokenizerError("tokenizer: max_input_chars_per_word out of range");
  t.maxCharsPerWord_ = static_cast<std::size_t>(maxChars);

  const auto normalizer = root.find("normalizer");
  if (normalizer == root.end() || normalizer->is_null()) {
    // Without a normalizer, normalize hands the text back unchanged.
    t.cleanText_ = t.chineseChars_ = t.stripAccents_ = t.lowercase_ = false;
  } else if (normalizer->is_object() && normalizer->value("type", "") == "BertNormalizer") {
    t.cleanText_ = flag(*normalizer, "clean_text", true);
    t.chineseChars_ = flag(*normalizer, "handle_chinese_chars", true);
    // Read before strip_accents, which takes this value as its fallback.
    t.lowercase_ = flag(*normalizer, "lowercase", true);
    t.stripAccents_ = flag(*normalizer, "strip_accents", t.lowercase_);  // unset: follows lower-casing
  } else {
    throw TokenizerError("tokenizer: unsupported normalizer");
  }
  const auto pre = root.find("pre_tokenizer");
  if (pre == root.end() || !pre->is_object() || pre->value("type", "") != "BertPreTokenizer")
    throw TokenizerError("tokenizer: unsupported pre_tokenizer");

  const auto post = root.find("post_processor");
  if (post != root.end() && !post->is_null()) {
    const std::string type = post->is_object() ? post->value("type", "") : "";
    if (type == "BertProcessing") {
      // The entry is a pair of token and id. Only the token is used, and its id is looked up in
      // the vocabulary.
      const auto special = [&](const char* key) {
        const auto& pair = post->at(key);
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
          throw TokenizerError("tokenizer: malformed BertProcessing");
        return vocabularyID(t.vocab_, pair[0].get<std::string>());
      };
      t.prefix_ = {special("cls")};
      t.suffix_ = {special("sep")};
    } else if (type == "TemplateProcessing") {
      const auto& single = post->at("single");
      const auto& specials = post->at("special_tokens");
      bool seenSequence = false;
      // Special tokens before the sequence go to the prefix, those after it to the suffix. A
      // template of [CLS], sequence, [SEP] gives one id on each side, and a special token may
      // stand for several ids.
      for (const auto& item : single) {
        if (item.contains("Sequence")) {
          seenSequence = true;
          continue;
        }
        const std::string name = item.at("SpecialToken").at("id").get<std::string>();
        for (const auto& id : specials.at(name).at("ids"))
          (seenSequence ? t.suffix_ : t.prefix_).push_back(id.get<std::int32_t>());
      }
      if (!seenSequence) throw TokenizerError("tokenizer: template without the sequence");
    } else {
      throw TokenizerError("tokenizer: unsupported post_processor '" + type + "'");
    }
  }
  const auto added = root.find("added_tokens");
  if (added != root.end() && !added->is_null()) {
    if (!added->is_array() || added->size() > kMaxVocabulary) throw TokenizerError("tokenizer: malformed added_tokens");
    for (const auto& token : *added) {
      if (!token.is_object() || !token.contains("content") || !token["content"].is_string() ||
          !token.contains("id") || !token["id"].is_number_integer())
        throw TokenizerError("tokenizer: malformed added token");
      const std::int64_t id = token["id"].get<std::int64_t>();
      if (id < 0 || id >= INT32_MAX) throw TokenizerError("tokenizer: added token id out of range");
      AddedToken a;
      a.id = static_cast<std::int32_t>(id);
      // Left unset, this is the opposite of "special": special tokens are matched in the raw text,
      // others in the normalized text.
      a.normalized = flag(token, "normalized", !flag(token, "special", false));
      a.singleWord = flag(token, "single_word", false);
      a.lstrip = flag(token, "lstrip", false);
      a.rstrip = flag(token, "rstrip", false);
      const std::u32string content = decodeUtf8(token["content"].get<std::string>());
      // The content of a normalized token is itself normalized, because splitAdded compares it
      // with normalized text. This needs the normalizer flags, so they must be set before this
      // loop.
      a.content = a.normalized ? t.normalize(content) : content;
      // Normalizing can leave nothing, for example of a lone control character. Empty content
      // would match everywhere without moving the scan in splitAdded forward, so it must not be
      // stored.
      if (!a.content.empty()) t.added_.push_back(std::move(a));
    }
  }
  return t;
}

// Gives -1 for a token not in the vocabulary, which cannot clash with an id because loading
// refuses negative ones. Added tokens are not searched.
std::int32_t WordPieceTokenizer::tokenToID(const std::string& token) const {
  const auto found = vocab_.find(token);
  return found == vocab_.end() ? -1 : found->second;
}

// The steps run in a fixed order: cleaning and spacing per character, then accents, then lower
// case. Each applies only if its flag is set.
std::u32string WordPieceTokenizer::normalize(std::u32string_view text) const {
  std::u32string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    if (cleanText_) {
      if (c == 0 || c == 0xFFFD || isBertControl(c)) continue;
      if (isBertWhitespace(c)) {
        out.push_back(U' ');
        continue;
      }
    }
    if (chineseChars_ && isCjkIdeograph(c)) {
      // The spaces make each ideograph a word of its own in appendPieces: two in a row, A and B,
      // become " A  B ".
      out.append({U' ', c, U' '});
      continue;
    }
    out.push_back(c);
  }
  // Decomposition parts a letter from its accents, so that dropping the non-spacing marks turns é
  // into e. The text is not composed again afterwards.
  if (stripAccents_) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw TokenizerError("tokenizer: Unicode decomposition unavailable");
    const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(encodeUtf8(out)), status);
    if (U_FAILURE(status)) throw TokenizerError("tokenizer: Unicode decomposition failed");
    std::string utf8;
    decomposed.toUTF8String(utf8);
    std::u32string kept;
    for (const char32_t c : decodeUtf8(utf8))
      if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) kept.push_back(c);
    out = std::move(kept);
  }
  // Maps one code point to one code point, so the length of the text stays the same.
  if (lowercase_)
    for (char32_t& c : out) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return out;
}

// Spells a word greedily, taking the longest vocabulary piece at each position. With "play" and
// "##ing" but no "playing", the first round shortens the end from 7 to 4 and finds "play"; the
// second starts at 4 and finds "##ing".
void WordPieceTokenizer::appendWord(const std::u32string& word, std::vector<std::int32_t>& ids) const {
  // The length is counted in code points, not bytes.
  if (word.size() > maxCharsPerWord_) {
    ids.push_back(unknownID_);
    return;
  }
  // Pieces are gathered apart from ids, so that a word failing halfway leaves none of its earlier
  // pieces behind.
  std::vector<std::int32_t> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    std::int32_t found = -1;
    for (; end > start; --end) {
      std::string piece = encodeUtf8(std::u32string_view(word).substr(start, end - start));
      // Pieces after the first are looked up with the continuing prefix, which keeps word starts
      // and word parts apart in the vocabulary.
      if (start > 0) piece.insert(0, continuingPrefix_);
      found = tokenToID(piece);
      if (found >= 0) break;
    }
    if (found < 0) {  // a word that cannot be spelt in pieces is unknown as a whole
      ids.push_back(unknownID_);
      return;
    }
    pieces.push_back(found);
    start = end;
  }
  ids.insert(ids.end(), pieces.begin(), pieces.end());
}

// White space ends a word and is dropped; punctuation ends a word and is a word itself. So "don't"
// is spelt as three words: "don", "'" and "t".
void WordPieceTokenizer::appendPieces(std::u32string_view normalized, std::vector<std::int32_t>& ids) const {
  std::u32string word;
  const auto flush = [&] {
    if (!word.empty()) appendWord(word, ids);
    word.clear();
  };
  for (const char32_t c : normalized) {
    if (isBertWhitespace(c) || u_isUWhiteSpace(static_cast<UChar32>(c))) {
      flush();
    } else if (isBertPunctuation(c)) {
      flush();
      appendWord(std::u32string(1, c), ids);
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it.
  flush();
}

// Leftmost-longest matches, as the tokenizers library finds them.
template <typename Rest>
void WordPieceTokenizer::splitAdded(std::u32string_view text, bool normalized, std::vector<std::int32_t>& ids,
                                    const Rest& rest) const {
  // No match reaches back before this point, so ids follow the order of the text and no character
  // is used twice.
  std::size_t from = 0;  // start of the text not yet handed on
  for (std::size_t i = 0; i < text.size();) {
    const AddedToken* best = nullptr;
    for (const AddedToken& a : added_) {
      // Only tokens of the current pass are considered, and only a strictly longer one replaces
      // the best so far; of equal lengths the earlier in the list stays.
      if (a.normalized != normalized || a.content.size() > text.size() - i || (best && a.content.size() <= best->content.size()) ||
          text.compare(i, a.content.size(), a.content) != 0)
        continue;
      const std::size_t end = i + a.content.size();
      // A single-word token must not touch a word character on either side: "cat" is not matched
      // inside "cats".
      if (a.singleWord && ((i > 0 && isWordCharacter(text[i - 1])) || (end < text.size() && isWordCharacter(text[end]))))
        continue;
      best = &a;
    }
    if (!best) {
      ++i;
      continue;
    }
    std::size_t start = i, end = i + best->content.size();
    // The stripped spaces join the match and never reach the rest callback. Going left stops at
    // the end of the previous match.
    if (best->lstrip)
      while (start > from && isStrippedSpace(text[start - 1])) --start;
    if (best->rstrip)
      while (end < text.size() && isStrippedSpace(text[end])) ++end;
    // The text before the match must be handed on first, since the callback appends to the same
    // ids.
    if (start > from) rest(text.substr(from, start - from));
    ids.push_back(best->id);
    from = i = end;
  }
  if (from < text.size()) rest(text.substr(from));
}

// Tokens matched in raw text are cut out before normalizing, because lower-casing would turn
// "[MASK]" into "[mask]" and hide it. The inner pass then searches each remaining stretch for
// normalized tokens and spells the rest. Empty text gives just the prefix and suffix, or nothing
// without addSpecial.
std::vector<std::int32_t> WordPieceTokenizer::encode(std::string_view text, bool addSpecial) const {
  std::vector<std::int32_t> ids;
  if (addSpecial) ids = prefix_;
  splitAdded(decodeUtf8(text), false, ids, [&](std::u32string_view raw) {
    splitAdded(normalize(raw), true, ids, [&](std::u32string_view normalized) { appendPieces(normalized, ids); });
  });
  if (addSpecial) ids.insert(ids.end(), suffix_.begin(), suffix_.end());
  return ids;
}

}  // namespace tolvane::array
