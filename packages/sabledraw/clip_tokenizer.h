// The CLIP tokenizer of the diffusion text encoders: lower-cased text cut
// into pieces by a fixed pattern, each piece merged by ranked pairs over the
// byte-level alphabet its vocabulary is built on, then looked up; the start
// and end tokens frame the ids.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {
class Regex;
}

namespace tolvane::sabledraw {

// Bounds of the snapshot's tokenizer files (CLIP's are about 1 MiB and
// 0.5 MiB), checked before they are read or parsed.
inline constexpr std::size_t kMaximumVocabularyBytes = 8u << 20;
inline constexpr std::size_t kMaximumMergesBytes = 8u << 20;

class CLIPTokenizerLoadError : public DomainError {
 public:
  explicit CLIPTokenizerLoadError(const std::string& description)
      : DomainError(error_domain::kSabledrawCLIPTokenizer, 0, description) {}
};

class CLIPTokenizer {
 public:
  static constexpr const char* kBos = "<|startoftext|>";
  static constexpr const char* kEos = "<|endoftext|>";

  // `merges`: the merge rules in rank order, "first second" each.
  // `vocabulary`: token string to id. With `vocabularySize` (the text
  // encoder's embedding rows) every id must lie below it. Throws
  // CLIPTokenizerLoadError for a rule that is not two parts, a pair given
  // twice, a missing start or end token, or an id out of range.
  CLIPTokenizer(const std::vector<std::string>& merges, std::unordered_map<std::string, std::int64_t> vocabulary,
                std::optional<std::int64_t> vocabularySize = std::nullopt);
  ~CLIPTokenizer();
  CLIPTokenizer(const CLIPTokenizer&) = delete;
  CLIPTokenizer& operator=(const CLIPTokenizer&) = delete;

  // From the snapshot's "vocab.json" and "merges.txt" texts: the first line
  // of the merges (a version header) and empty lines are dropped. Malformed
  // JSON, a non-integer id, or a text over its bound is a load error too.
  static std::unique_ptr<CLIPTokenizer> fromFiles(std::string_view vocabularyJSON, std::string_view mergesText,
                                                  std::optional<std::int64_t> vocabularySize = std::nullopt);

  // [start] + ids of the pieces + [end]; a token the vocabulary lacks is
  // dropped. With `maxLength` (the encoder's position rows, at least 2) a
  // longer result keeps its first maxLength - 1 ids and ends with the end
  // token.
  std::vector<std::int32_t> tokenize(std::string_view text, std::optional<std::size_t> maxLength = std::nullopt);

  // The merged token strings of one non-empty piece (as cut from lower-cased
  // text, before the byte-level mapping). Answers repeated pieces from a
  // cache; not for concurrent use.
  const std::vector<std::string>& bpe(const std::string& piece);

  std::int32_t bosToken() const { return bosToken_; }
  std::int32_t eosToken() const { return eosToken_; }

 private:
  std::unique_ptr<Regex> pattern_;
  std::unique_ptr<Regex> whitespace_;
  std::unordered_map<std::string, std::int64_t> ranks_;  // "first second"
  std::unordered_map<std::string, std::int64_t> vocabulary_;
  std::unordered_map<std::string, std::vector<std::string>> cache_;
  std::int32_t bosToken_ = 0;
  std::int32_t eosToken_ = 0;
};

}  // namespace tolvane::sabledraw
