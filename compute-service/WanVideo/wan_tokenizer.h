// The video prompt tokenizer: a SentencePiece-style Unigram segmentation
// read from the snapshot's tokenizer.json (its vocabulary, unknown id and
// added tokens only; cleaning, pre-tokenisation and the end token are fixed
// rules here). Prompts become a fixed-length row of ids and a mask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/domain_error.h"

namespace tolvane::wan {

// A tokenizer.json that is JSON but not a usable Unigram tokenizer (code 259,
// the corrupt-file code callers already know). Read and
// JSON syntax errors pass unchanged, so callers can tell them apart.
class TokenizerFileError : public DomainError {
 public:
  static constexpr char kDomain[] = "WanTokenizer.FileError";
  static constexpr int kCorruptFile = 259;
  explicit TokenizerFileError(const std::string& detail);
};

class Tokenizer {
 public:
  // Reads <folder>/tokenizer.json (at most 64 MiB).
  Tokenizer(const std::filesystem::path& folder, std::int64_t textLen);

  struct Encoded {
    std::vector<std::int32_t> ids;   // textLen ids: the prompt's, then padID
    std::vector<std::int32_t> mask;  // 1 for the first `length`, then 0
    std::int64_t length = 0;         // real tokens, the end token included
  };
  Encoded encode(std::string_view text) const;
  // The unpadded ids, at most textLen, always ending with eosID.
  std::vector<std::int64_t> ids(std::string_view text) const;

  std::int64_t eosID() const { return eosID_; }
  std::int64_t padID() const { return padID_; }

  // Character references unescaped twice, whitespace runs collapsed to one
  // space, ends trimmed.
  static std::string clean(std::string_view text);
  static std::string htmlUnescape(std::string_view text);

 private:
  struct Piece {
    std::int64_t id = 0;
    double score = 0;
  };
  void encodeRaw(std::string_view bytes, std::vector<std::int64_t>& out) const;
  void encodeSegment(std::string_view bytes, std::vector<std::int64_t>& out) const;
  void viterbi(std::string_view word, std::vector<std::int64_t>& out) const;

  std::int64_t textLen_ = 0;
  std::int64_t eosID_ = 0;
  std::int64_t padID_ = 0;
  std::unordered_map<std::string, Piece> pieces_;
  std::size_t maxPieceBytes_ = 0;
  std::vector<std::pair<std::string, std::int64_t>> specials_;  // longest first
  std::int64_t unkID_ = 0;
  double unkScore_ = 0;
};

}  // namespace tolvane::wan
