#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/json.h"
#include "engine/text/merge_table.h"
#include "engine/text/regex.h"
#include "engine/text/token_texts.h"

namespace nerrin {

// A byte-pair-encoding tokenizer read from a hub tokenizer.json: the model,
// normalizers, pre-tokenizers, added tokens, a template post-processor and
// decoders. Anything outside the supported subset is refused when loading.
// A loaded tokenizer never changes, so its const operations may run on
// several threads at once.
class Tokenizer {
 public:
  enum class SplitBehavior : std::uint8_t {
    Removed = 0,
    Isolated = 1,
    MergedWithPrevious = 2,
    MergedWithNext = 3,
    Contiguous = 4,
  };

  enum PrependScheme : std::int32_t { Always = 0, First = 1, Never = 2 };

  struct NormalizerStep {
    enum Kind : std::int32_t { Replace = 0, Prepend = 1, NFC = 2 };
    std::int32_t kind = Replace;
    std::string pattern;
    std::string content;
  };

  struct PreTokenizerStep {
    enum Kind : std::int32_t { Split = 0, Metaspace = 1, ByteLevel = 2, Digits = 3 };
    std::int32_t kind = Split;
    std::string pattern;                 // literal Split pattern
    std::shared_ptr<const Regex> regex;  // regular-expression Split pattern
    SplitBehavior behavior = SplitBehavior::Isolated;
    std::string replacement;
    std::int32_t prepend_scheme = Always;
    bool split = true;
    bool add_prefix_space = true;
    bool use_regex = true;
    bool individual_digits = false;
  };

  struct DecoderStep {
    enum Kind : std::int32_t { Replace = 0, ByteFallback = 1, Fuse = 2, Strip = 3, Metaspace = 4, ByteLevel = 5 };
    std::int32_t kind = Replace;
    std::string pattern;
    std::string content;
    std::int32_t start = 0;
    std::int32_t stop = 0;
    bool prepend = true;
  };

  struct AddedToken {
    std::string content;
    std::int32_t id = 0;
    bool special = false;
    bool lstrip = false;       // takes the whitespace before it
    bool rstrip = false;       // takes the whitespace after it
    bool single_word = false;  // only where no word character touches it
  };

  // Byte trie of added-token texts; values are indexes into the added tokens.
  class Trie {
   public:
    struct Node {
      std::unordered_map<unsigned char, std::int32_t> children;
      std::int32_t value = -1;
    };

    Trie() : nodes_(1) {}
    void insert(std::string_view key, int value);
    // The value of the longest key that starts at text[pos], storing the
    // position after it in *end; -1 (and *end untouched) when none does.
    int longest_match(std::string_view text, std::size_t pos, std::size_t* end) const;
    bool empty() const { return nodes_.size() == 1; }

   private:
    std::vector<Node> nodes_;
  };

  struct Word {
    std::string text;
    bool first = false;  // begins at byte 0 of the text given to encode
  };

  // Reads and parses the file, then from_json.
  static Tokenizer load(const std::string& path);
  static Tokenizer from_json(const Json& root);

  std::vector<int> encode(std::string_view text, bool add_special) const;
  // The pre-tokenized words of the whole normalized text (no added tokens).
  std::vector<std::string> words(std::string_view text) const;
  std::string normalize(std::string_view text) const;
  std::vector<Word> pre_tokenize(std::vector<Word> words) const;
  // Appends the ids of one word.
  void bpe(const std::string& word, std::vector<int>& ids) const;

  // Out-of-range and empty ids are skipped; with skip_special, special ids too.
  std::string decode(const std::vector<int>& ids, bool skip_special) const;
  // How many leading ids decode to text that later ids cannot change.
  std::size_t stable_prefix(const std::vector<int>& ids, bool skip_special) const;
  // The first added token with this content, else the vocabulary id, else -1.
  int token_to_id(const std::string& text) const;
  const std::string& id_to_token(int id) const;

 private:
  // Lets the vocabulary be searched with a string_view.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  void load_model(const Json& model);
  void load_normalizer(const Json& json);
  void load_pre_tokenizer(const Json& json);
  void load_added_tokens(const Json& json);
  void load_post_processor(const Json& json);
  void load_decoder(const Json& json);

  void encode_segment(std::string_view text, std::size_t offset, std::vector<int>& ids) const;
  void encode_piece(std::string_view piece, bool first, std::vector<int>& ids) const;
  bool is_special(int id) const { return special_ids_.count(id) != 0; }
  // The text of id, or null when out of range, empty or (with skip_special)
  // special.
  const std::string* visible_token(int id, bool skip_special) const;

  std::vector<NormalizerStep> normalizers_;
  std::vector<PreTokenizerStep> pre_tokenizers_;
  std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> vocabulary_;
  TokenTexts tokens_by_id_;
  // Vocabulary ids of the one-character tokens below U+0800 by code point
  // (-1: none), so that most characters of a word need no hashing.
  std::vector<std::int32_t> short_char_ids_;
  MergeTable merges_;
  std::int32_t byte_ids_[256];
  std::int32_t unk_id_ = -1;
  bool byte_fallback_ = false;
  bool fuse_unk_ = false;
  bool ignore_merges_ = false;
  std::vector<AddedToken> added_tokens_;
  Trie raw_trie_;
  Trie normalized_trie_;
  std::unordered_set<std::int32_t> special_ids_;
  std::vector<std::int32_t> template_prefix_;
  std::vector<std::int32_t> template_suffix_;
  std::vector<DecoderStep> decoders_;
};

}  // namespace nerrin
