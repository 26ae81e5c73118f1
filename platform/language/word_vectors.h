// The system's English word vectors: the stand-in for an operating-system
// word embedding. The vectors are a word2vec binary file installed with the
// system (englishWordVectorsPath()); where it is absent the machine has no
// English word embedding, and the jobs and capabilities that need one are
// unavailable.
//
// Format: an ASCII header "<count> <dimension>\n", then per word its UTF-8
// text, one space and <dimension> little-endian 32-bit floats, optionally
// followed by "\n". The file is mapped read-only; vectors point into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::language {

// Where the system keeps its English word vectors.
std::filesystem::path englishWordVectorsPath();

// A file that is not a well-formed vector file within the limits below.
class WordVectorsFormatError : public DomainError {
 public:
  explicit WordVectorsFormatError(const std::string& description)
      : DomainError(error_domain::kWordVectorsFormat, 0, description) {}
};

class WordVectors {
 public:
  static constexpr std::uint64_t kMaxFileBytes = 8ull << 30;
  static constexpr std::uint64_t kMaxWords = 10'000'000;
  static constexpr std::uint32_t kMaxDimension = 4'096;
  static constexpr std::size_t kMaxWordBytes = 256;

  // Maps and indexes the file. A missing file gives nothing; an unreadable or
  // malformed one throws (WordVectorsFormatError, std::system_error).
  static std::optional<WordVectors> open(const std::filesystem::path& path);

  WordVectors(WordVectors&&) noexcept;
  WordVectors& operator=(WordVectors&&) noexcept;
  ~WordVectors();

  std::uint32_t dimension() const { return dimension_; }
  std::size_t size() const { return index_.size(); }
  bool contains(std::string_view word) const { return index_.contains(word); }
  // Adds the vector of an exact word to `sum` (its first min(dimension,
  // sum.size()) components) and returns true; an unknown word adds nothing
  // and returns false. The first entry of a word that appears twice wins.
  bool addVector(std::string_view word, std::span<double> sum) const;

 private:
  struct Mapping;
  WordVectors() = default;

  std::unique_ptr<Mapping> mapping_;
  std::uint32_t dimension_ = 0;
  // Keys and values point into the mapping. The floats follow words of any
  // length, so they are unaligned and read byte-wise.
  std::unordered_map<std::string_view, const unsigned char*> index_;
};

}  // namespace tolvane::language
