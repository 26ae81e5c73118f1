// The WordPiece tokenizers of BERT-style embedding models, read from a hub
// tokenizer.json: the BERT normalizer (clean-up, CJK spacing, accents,
// lower case), the BERT pre-tokenizer (whitespace and punctuation), greedy
// longest-match word pieces with "##" continuations, and the [CLS] ... [SEP]
// post-processing. The file's added tokens ("[MASK]", "[SEP]", ...) are split
// out of the text before all that and keep their own ids, as the tokenizers
// library splits them. Byte-pair tokenizers are the engine's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::array {

// A tokenizer file that cannot be used.
class TokenizerError : public DomainError {
 public:
  explicit TokenizerError(const std::string& description)
      : DomainError(error_domain::kWordPieceTokenizer, 0, description) {}
};

class WordPieceTokenizer {
 public:
  static constexpr std::uintmax_t kMaxFileBytes = 64 << 20;

  // Whether the file's model is WordPiece (reads at most kMaxFileBytes).
  static bool isWordPieceFile(const std::filesystem::path& file);
  // Throws TokenizerError for a file over the limit, malformed JSON, another
  // model type or a normalizer, pre-tokenizer or post-processor outside the
  // BERT set.
  static WordPieceTokenizer load(const std::filesystem::path& file);
  static WordPieceTokenizer fromJson(std::string_view text);

  std::vector<std::int32_t> encode(std::string_view text, bool addSpecial) const;
  // -1 when the vocabulary lacks the token.
  std::int32_t tokenToID(const std::string& token) const;

 private:
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::int32_t unknownID_ = -1;
  std::string continuingPrefix_ = "##";
  std::size_t maxCharsPerWord_ = 100;
  bool cleanText_ = true;
  bool chineseChars_ = true;
  bool stripAccents_ = true;
  bool lowercase_ = true;
  std::vector<std::int32_t> prefix_;  // before the text: [CLS]
  std::vector<std::int32_t> suffix_;  // after it: [SEP]

  // An added token: matched in the raw text (`normalized` false) or in the
  // normalized text; lstrip/rstrip swallow the whitespace beside a match,
  // single_word matches only between word boundaries.
  struct AddedToken {
    std::u32string content;
    std::int32_t id = 0;
    bool normalized = false;
    bool singleWord = false;
    bool lstrip = false;
    bool rstrip = false;
  };
  std::vector<AddedToken> added_;

  std::u32string normalize(std::u32string_view text) const;
  void appendWord(const std::u32string& word, std::vector<std::int32_t>& ids) const;
  void appendPieces(std::u32string_view normalized, std::vector<std::int32_t>& ids) const;
  // Splits `text` at the added tokens of one kind; calls `rest` for the text
  // between them.
  template <typename Rest>
  void splitAdded(std::u32string_view text, bool normalized, std::vector<std::int32_t>& ids, const Rest& rest) const;
};

}  // namespace tolvane::array
