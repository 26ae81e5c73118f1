/*
 * Maps a word2vec binary file and indexes it in one pass, so that a lookup is a hash search
 * followed by reading floats straight from the mapping. Opening checks the file's type and size,
 * then the header, then each entry, and refuses the file at the first mismatch. The index holds
 * only views and pointers into the mapping, which must therefore live as long as the index.
 */
#include "platform/language/word_vectors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <system_error>

#include "platform/posix/test_build_settings.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::language {

std::filesystem::path englishWordVectorsPath() {
  // Lets tests hand a spawned service a small vector file.
  if (auto path = posix::testBuildSetting(posix::TestBuildSetting::wordVectorsPath)) return *path;
  return "/usr/share/tolvane/language/english-word-vectors.bin";
}

// Owns the mapped range; MAP_FAILED marks that there is nothing to unmap.
struct WordVectors::Mapping {
  void* base = MAP_FAILED;
  std::size_t length = 0;
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, length);
  }
};

namespace {

[[noreturn]] void malformed(const std::string& why) { throw WordVectorsFormatError("word vectors: " + why); }

// Reads the digits at `at` and leaves `at` just after them, so the caller can check the separator.
// A missing number, a sign, a value beyond 64 bits and one above `maximum` are all refused.
std::uint64_t headerNumber(std::string_view text, std::size_t& at, std::uint64_t maximum, const char* what) {
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + at, value);
  if (at == start || ec != std::errc() || end != text.data() + at || value > maximum)
    malformed(std::string("bad ") + what + " in the header");
  return value;
}

float readLittleEndianFloat(const unsigned char* p) {
  // Assembling by shifts works at any alignment and host byte order: 00 00 80 3F gives 0x3F800000,
  // which is 1.0f.
  std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                       std::uint32_t(p[3]) << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace

// Defaulted here because the header only declares Mapping, and unique_ptr needs the full type to
// delete it. A move hands over the mapping without changing its address, so the index stays valid.
WordVectors::WordVectors(WordVectors&&) noexcept = default;
WordVectors& WordVectors::operator=(WordVectors&&) noexcept = default;
WordVectors::~WordVectors() = default;

std::optional<WordVectors> WordVectors::open(const std::filesystem::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "word vectors: open " + path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "word vectors: stat");
  if (!S_ISREG(st.st_mode)) malformed("not a regular file");
  const auto fileBytes = static_cast<std::uint64_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is reported here as malformed.
  if (fileBytes == 0) malformed("empty file");
  if (fileBytes > kMaxFileBytes) malformed("file larger than its limit");

  WordVectors vectors;
  // Owned before mapping, so every later throw unmaps the file through the destructor. The mapping
  // outlasts the descriptor.
  vectors.mapping_ = std::make_unique<Mapping>();
  vectors.mapping_->length = static_cast<std::size_t>(fileBytes);
  vectors.mapping_->base = ::mmap(nullptr, vectors.mapping_->length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (vectors.mapping_->base == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "word vectors: map");
  const auto* bytes = static_cast<const unsigned char*>(vectors.mapping_->base);
  const std::string_view text(reinterpret_cast<const char*>(bytes), vectors.mapping_->length);

  std::size_t at = 0;
  const std::uint64_t count = headerNumber(text, at, kMaxWords, "word count");
  if (at >= text.size() || text[at] != ' ') malformed("bad header");
  ++at;
  const std::uint64_t dimension = headerNumber(text, at, kMaxDimension, "dimension");
  if (dimension == 0) malformed("bad dimension in the header");
  if (at >= text.size() || text[at] != '\n') malformed("bad header");
  ++at;
  vectors.dimension_ = static_cast<std::uint32_t>(dimension);
  // Dividing the remaining bytes avoids an overflowing product and bounds the reserve below. With
  // dimension 2 an entry needs at least 8 + 2 = 10 bytes, so 10 remaining bytes cannot hold a
  // count of 2.
  const std::size_t vectorBytes = static_cast<std::size_t>(dimension) * sizeof(float);
  // Each entry needs at least one byte of word, a space and its vector.
  if (count > (text.size() - at) / (vectorBytes + 2)) malformed("file shorter than its header says");

  vectors.index_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at < text.size() && text[at] == '\n') ++at;  // the optional separator of the entry before
    const std::size_t wordStart = at;
    // The extra byte leaves room for the space after a word of exactly kMaxWordBytes. Reaching the
    // limit means no space was found in time.
    const std::size_t limit = std::min(text.size(), wordStart + kMaxWordBytes + 1);
    while (at < limit && text[at] != ' ') {
      if (text[at] == '\n' || text[at] == '\0') malformed("entry " + std::to_string(i) + " has a bad word");
      ++at;
    }
    if (at == limit) malformed("entry " + std::to_string(i) + " has no word or one longer than its limit");
    if (at == wordStart) malformed("entry " + std::to_string(i) + " has an empty word");
    const std::string_view word = text.substr(wordStart, at - wordStart);
    ++at;  // the space
    // `at` is at most text.size() here, so the subtraction cannot wrap.
    if (text.size() - at < vectorBytes) malformed("file ends inside entry " + std::to_string(i));
    // emplace keeps an existing key, so a repeated word leaves size() below the header's count.
    vectors.index_.emplace(word, bytes + at);
    // Vectors are skipped by length, never searched, since a float may contain a newline or space
    // byte.
    at += vectorBytes;
  }
  if (at < text.size() && text[at] == '\n') ++at;
  if (at != text.size()) malformed("bytes after the last entry");
  return vectors;
}

bool WordVectors::addVector(std::string_view word, std::span<double> sum) const {
  const auto found = index_.find(word);
  if (found == index_.end()) return false;
  const std::size_t n = std::min<std::size_t>(dimension_, sum.size());
  const unsigned char* p = found->second;
  for (std::size_t i = 0; i < n; ++i, p += sizeof(float)) sum[i] += readLittleEndianFloat(p);
  return true;
}

}  // namespace tolvane::language
