/*
 * Writes complete tokenizer files as JSON text for the tests and loads such text into tokenizers.
 * There are two styles: byte-level files, whose merges are learned from a fixed corpus or built to
 * cover a given text, and files with U+2581 word marks over one small fixed vocabulary. Both go
 * through bpe_model, where a token's place in the list becomes its id. The strings are joined by
 * hand, so token texts must pass through quote, and each fragment has to fit the commas around it.
 */
#include "engine/text/tokenizer_test_support.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "engine/core/error.h"
#include "engine/core/json.h"

namespace nerrin::tokenizer_test {
namespace {

// byte_level_bpe_json learns its merges from these words, so changing them can change the merges
// and the ids of the learned tokens.
constexpr const char* kCorpus =
    "hello world hello world hello there world of words the quick brown fox jumps over the lazy dog "
    "a tokenizer turns text into tokens and tokens back into text the merges of a byte pair encoding "
    "are learned from the most frequent pairs of symbols in the training text and applied in order "
    "when a word is encoded every pair with a merge is a candidate and the lowest rank wins "
    "the streaming decoder releases text only when the last character is complete so that no reader "
    "ever sees half of a character hello again world again the end";

// Handles code points up to U+07FF only, which is enough for the byte-level alphabet. U+0120, for
// example, becomes C4 A0.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// The special token is not in the list of tokens, so its id must be the size of that list, the one
// the loader expects for a first new token.
std::string byte_level_json(const std::vector<std::string>& tokens, const MergeList& merges) {
  const std::string model = bpe_model(tokens, merges);
  return "{\"version\":\"1.0\",\"model\":" + model +
         ",\"normalizer\":null,"
         "\"pre_tokenizer\":{\"type\":\"ByteLevel\",\"add_prefix_space\":true,\"trim_offsets\":true,"
         "\"use_regex\":true},"
         "\"added_tokens\":[{\"id\":" +
         std::to_string(tokens.size()) +
         ",\"content\":\"<|endoftext|>\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,"
         "\"normalized\":false,\"special\":true}],"
         "\"post_processor\":{\"type\":\"ByteLevel\",\"add_prefix_space\":true,\"trim_offsets\":false},"
         "\"decoder\":{\"type\":\"ByteLevel\",\"add_prefix_space\":true,\"trim_offsets\":true}}";
}

// The byte-level characters of each byte of text.
std::vector<std::string> to_symbols(std::string_view text) {
  static const std::vector<std::string> alphabet = byte_level_characters();
  std::vector<std::string> symbols;
  // The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
  for (char c : text) symbols.push_back(alphabet[static_cast<unsigned char>(c)]);
  return symbols;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The extra text goes after the merges inside the model object and must start with a comma. Merges
// are written as "left right", and the loader splits at the first space, so a left token must not
// contain one.
std::string bpe_model(const std::vector<std::string>& tokens, const MergeList& merges, const std::string& extra) {
  std::string out = "{\"type\":\"BPE\",\"vocab\":{";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ',';
    out += quote(tokens[i]) + ":" + std::to_string(i);
  }
  out += "},\"merges\":[";
  for (std::size_t i = 0; i < merges.size(); ++i) {
    if (i > 0) out += ',';
    out += quote(merges[i].first + " " + merges[i].second);
  }
  return out + "]" + extra + "}";
}

Tokenizer from_text(std::string_view json) { return Tokenizer::from_json(Json::parse(json)); }

// Returns the message of an Error, or "loaded" on success. Exceptions of other types are not
// caught and reach the test.
std::string load_error(std::string_view json) {
  try {
    from_text(json);
  } catch (const Error& e) {
    return e.what();
  }
  return "loaded";
}

// Entry b is the character that stands for byte b. Bytes in the three printable ranges stand for
// themselves; the rest take code points from U+0100 up in byte order, so byte 0 becomes U+0100 and
// the space, byte 32, becomes U+0120.
std::vector<std::string> byte_level_characters() {
  std::vector<std::string> out;
  char32_t shifted = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    out.push_back(utf8(printable ? static_cast<char32_t>(b) : shifted++));
  }
  return out;
}

std::string byte_level_bpe_json(int merge_count) {
  // Plain byte-pair training: merge the most frequent adjacent pair, ties to
  // the smallest pair.
  std::map<std::vector<std::string>, long> words;
  std::istringstream corpus(kCorpus);
  // Each word gets a leading space, so its first symbol is the mark for a space. Equal words share
  // one entry with a count.
  for (std::string word; corpus >> word;) ++words[to_symbols(" " + word)];
  // The single bytes take ids 0 to 255, so the first learned token gets 256.
  std::vector<std::string> tokens = byte_level_characters();
  std::set<std::string> known(tokens.begin(), tokens.end());
  MergeList merges;
  while (static_cast<int>(merges.size()) < merge_count) {
    std::map<std::pair<std::string, std::string>, long> pairs;
    for (const auto& [symbols, count] : words) {
      // A pair counts once for each occurrence of the word that holds it. Comparing i + 1 with the
      // size avoids subtracting from an unsigned zero.
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) pairs[{symbols[i], symbols[i + 1]}] += count;
    }
    // When each word has shrunk to one symbol there is nothing left to merge, so the result may
    // have fewer merges than requested.
    if (pairs.empty()) break;
    // max_element returns the first of several equal maxima, and the map is sorted by pair, which
    // is what settles ties.
    const auto best = std::max_element(pairs.begin(), pairs.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto [left, right] = best->first;
    merges.emplace_back(left, right);
    // Different pairs can spell the same text, as a + bc and ab + c do. The merge is recorded each
    // time, but the token only once, or the vocabulary would repeat a key.
    if (known.insert(left + right).second) tokens.push_back(left + right);
    std::map<std::vector<std::string>, long> merged;
    for (const auto& [symbols, count] : words) {
      std::vector<std::string> out;
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
          out.push_back(left + right);
          // The right half is used up as well, so overlapping pairs are not merged twice: a a a
          // becomes aa a.
          ++i;
        } else {
          out.push_back(symbols[i]);
        }
      }
      merged[out] += count;
    }
    // The loop above reads words while it builds the new map, so the swap has to wait until it is
    // done.
    words.swap(merged);
  }
  return byte_level_json(tokens, merges);
}

std::string byte_level_bpe_json_covering(std::string_view text, int merge_count) {
  // The words of the text as the ByteLevel pre-tokenizer cuts them, most
  // frequent first; each gets the merges that build it left to right.
  const Tokenizer plain = from_text(byte_level_json(byte_level_characters(), {}));
  // The tokenizer without merges is used only for how it cuts text into words, so the words match
  // what encoding will see.
  std::unordered_map<std::string, long> counts;
  for (const std::string& word : plain.words(text)) ++counts[word];
  std::vector<std::pair<std::string, long>> ordered(counts.begin(), counts.end());
  // Ties are broken by the word itself. Without that, the order would follow the hash map and the
  // merges could differ between library implementations.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });

  std::vector<std::string> tokens = byte_level_characters();
  std::set<std::string> known(tokens.begin(), tokens.end());
  MergeList merges;
  // Builds a word as a chain of growing prefixes: w, o, r, d give the merges "w o", "wo r" and
  // "wor d".
  auto add_word = [&](const std::vector<std::string>& symbols) {
    std::string built = symbols.empty() ? "" : symbols[0];
    // The limit is tested before each merge, so the last word may stop at a prefix. That prefix is
    // still a complete token with its own merge.
    for (std::size_t i = 1; i < symbols.size() && static_cast<int>(merges.size()) < merge_count; ++i) {
      // A prefix shared with an earlier word already has its merge and is skipped, while the chain
      // still moves on past it.
      if (known.insert(built + symbols[i]).second) {
        merges.emplace_back(built, symbols[i]);
        tokens.push_back(built + symbols[i]);
      }
      built += symbols[i];
    }
  };
  const std::vector<std::string> alphabet = byte_level_characters();
  for (const auto& [word, count] : ordered) {
    // Words are already in byte-level characters; split them into those.
    std::vector<std::string> symbols;
    for (std::size_t pos = 0; pos < word.size();) {
      // The alphabet stays below U+0800, so a character takes one byte, or two when its first byte
      // is 0x80 or above.
      const std::size_t length = static_cast<unsigned char>(word[pos]) < 0x80 ? 1 : 2;
      symbols.push_back(word.substr(pos, length));
      pos += length;
    }
    add_word(symbols);
  }
  // Fill the table up with made-up words.
  for (std::uint32_t seed = 1; static_cast<int>(merges.size()) < merge_count; ++seed) {
    std::vector<std::string> symbols = {alphabet[' ']};
    // The letters follow from the seed alone, so the output is repeatable, and the unsigned
    // arithmetic wraps by definition. A word has 3 to 8 letters after the space mark; seed 1 gives
    // 4. A seed that adds nothing new just leads to the next one.
    for (std::uint32_t x = seed * 2654435761u, n = 3 + seed % 6; n > 0; --n, x = x * 1103515245u + 12345u) {
      symbols.push_back(alphabet['a' + (x >> 16) % 26]);
    }
    add_word(symbols);
  }
  return byte_level_json(tokens, merges);
}

namespace {

// The order fixes the ids: the three specials are 0 to 2, byte b is 3 + b, so <0x41> is 68, and
// the pieces start at 259. The added tokens and the template below rely on the first three.
std::vector<std::string> sentencepiece_tokens() {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.emplace_back(name);
  }
  // The result of each merge listed below has to appear here, because the loader refuses a merge
  // whose outcome is not a token.
  for (const char* piece : {"\xE2\x96\x81", "H", "e", "l", "o", "w", "r", "d", "\xE2\x96\x81H", "ll",
                            "\xE2\x96\x81He", "llo", "\xE2\x96\x81Hello", "\xE2\x96\x81w", "or", "\xE2\x96\x81wor",
                            "\xE2\x96\x81worl", "\xE2\x96\x81world"}) {
    tokens.emplace_back(piece);
  }
  return tokens;
}

// The order is the rank. For a marked Hello the steps are the mark with H, then l l, then e onto
// the front, then ll o, and finally the two halves into one token.
const MergeList kSentencePieceMerges = {
    {"\xE2\x96\x81", "H"},         {"l", "l"},         {"\xE2\x96\x81H", "e"},
    {"ll", "o"},                   {"\xE2\x96\x81He", "llo"}, {"\xE2\x96\x81", "w"},
    {"o", "r"},                    {"\xE2\x96\x81w", "or"},   {"\xE2\x96\x81wor", "l"},
    {"\xE2\x96\x81worl", "d"},
};

// These texts are already in the vocabulary, so the ids must repeat the places they hold there.
constexpr const char* kSpecialTokens =
    "\"added_tokens\":["
    "{\"id\":0,\"content\":\"<unk>\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,"
    "\"special\":true},"
    "{\"id\":1,\"content\":\"<s>\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,"
    "\"special\":true},"
    "{\"id\":2,\"content\":\"</s>\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,"
    "\"special\":true}]";

// The loader reads only "single", which puts id 1 before the text and id 2 after it.
constexpr const char* kTemplate =
    "\"post_processor\":{\"type\":\"TemplateProcessing\","
    "\"single\":[{\"SpecialToken\":{\"id\":\"<s>\",\"type_id\":0}},{\"Sequence\":{\"id\":\"A\",\"type_id\":0}},"
    "{\"SpecialToken\":{\"id\":\"</s>\",\"type_id\":0}}],"
    "\"pair\":[{\"Sequence\":{\"id\":\"A\",\"type_id\":0}},{\"Sequence\":{\"id\":\"B\",\"type_id\":1}}],"
    "\"special_tokens\":{\"<s>\":{\"id\":\"<s>\",\"ids\":[1],\"tokens\":[\"<s>\"]},"
    "\"</s>\":{\"id\":\"</s>\",\"ids\":[2],\"tokens\":[\"</s>\"]}}}";

// The null options are written out to show that they load just as absent ones do.
std::string sentencepiece_model() {
  return bpe_model(sentencepiece_tokens(), kSentencePieceMerges,
                   ",\"dropout\":null,\"unk_token\":\"<unk>\",\"continuing_subword_prefix\":null,"
                   "\"end_of_word_suffix\":null,\"fuse_unk\":true,\"byte_fallback\":true,\"ignore_merges\":false");
}

}  // namespace

// Word marks come from the normalizer: "Hello world" gets U+2581 in front and in place of its
// space, and with no pre-tokenizer it stays one piece. The decoder undoes this in order. Fuse has
// to come before Strip, so that one space is removed from the start of the whole text and not from
// each token.
std::string sentencepiece_json() {
  return std::string("{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,") + kSpecialTokens +
         ",\"normalizer\":{\"type\":\"Sequence\",\"normalizers\":["
         "{\"type\":\"Prepend\",\"prepend\":\"\xE2\x96\x81\"},"
         "{\"type\":\"Replace\",\"pattern\":{\"String\":\" \"},\"content\":\"\xE2\x96\x81\"}]},"
         "\"pre_tokenizer\":null," +
         kTemplate +
         ",\"decoder\":{\"type\":\"Sequence\",\"decoders\":["
         "{\"type\":\"Replace\",\"pattern\":{\"String\":\"\xE2\x96\x81\"},\"content\":\" \"},"
         "{\"type\":\"ByteFallback\"},{\"type\":\"Fuse\"},"
         "{\"type\":\"Strip\",\"content\":\" \",\"start\":1,\"stop\":0}]},"
         "\"model\":" +
         sentencepiece_model() + "}";
}

// Uses the same model and special tokens as sentencepiece_json, but leaves the marks to the
// pre-tokenizer. The scheme is given to the pre-tokenizer and the decoder alike, so that decoding
// treats the leading mark the way encoding did.
std::string metaspace_json(const std::string& prepend_scheme) {
  return std::string("{") + kSpecialTokens +
         ",\"normalizer\":null,"
         "\"pre_tokenizer\":{\"type\":\"Metaspace\",\"replacement\":\"\xE2\x96\x81\",\"prepend_scheme\":" +
         quote(prepend_scheme) + ",\"split\":true}," + kTemplate +
         ",\"decoder\":{\"type\":\"Sequence\",\"decoders\":[{\"type\":\"ByteFallback\"},"
         "{\"type\":\"Metaspace\",\"replacement\":\"\xE2\x96\x81\",\"prepend_scheme\":" +
         quote(prepend_scheme) + ",\"split\":true}]},\"model\":" + sentencepiece_model() + "}";
}

}  // namespace nerrin::tokenizer_test
