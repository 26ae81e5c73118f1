#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tolvane::xpc {

// The seals a memory file must carry before its bytes are trusted to stay.
inline constexpr unsigned kBlobSeals = 0x0002 | 0x0004 | 0x0008;  // F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE

// A new memory file holding `bytes`, sealed against any change.
posix::UniqueFd sealedMemoryFile(std::span<const std::uint8_t> bytes);

// The bytes of one blob of a message, read-only once built. It is made from
// and turned back into a std::vector<std::uint8_t> without copying when it
// holds one, so code written for byte vectors keeps working; what arrives
// from a peer is held without a zero-filled copy: small blobs in a buffer
// the socket read into, large ones as a read-only mapping of the peer's
// sealed memory file (its seals forbid any later write, shrink or growth,
// so the mapped bytes cannot change or vanish under the reader). Pages of a
// mapping are read where the blob is read, not on the IPC thread. Copies
// share a received buffer or mapping; sending a mapped blob again passes its
// memory file on instead of copying the bytes.
class Blob {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;
  using const_reference = const std::uint8_t&;
  using reference = const_reference;

  Blob() = default;
  Blob(std::vector<std::uint8_t> bytes) noexcept : vector_(std::move(bytes)) {}  // NOLINT: implicit by design
  Blob(std::initializer_list<std::uint8_t> bytes) : vector_(bytes) {}
  Blob(std::size_t count, std::uint8_t value) : vector_(count, value) {}
  template <std::input_iterator It>
  Blob(It first, It last) : vector_(first, last) {}
  explicit Blob(std::span<const std::uint8_t> bytes) : vector_(bytes.begin(), bytes.end()) {}

  Blob(const Blob& other) = default;
  Blob& operator=(const Blob& other) = default;
  Blob(Blob&& other) noexcept = default;
  Blob& operator=(Blob&& other) noexcept = default;

  // Takes a buffer whose first `size` bytes were written by the caller.
  static Blob adopt(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size);
  // Maps the first `size` bytes of a memory file that carries the write,
  // shrink and grow seals (the caller checked them and the size), keeping
  // the descriptor to pass on. Throws std::system_error when mmap fails.
  static Blob mapSealed(posix::UniqueFd memfd, std::size_t size);
  // `bytes` copied once into a new sealed memory file and mapped: a blob
  // that any number of sends pass on without copying again.
  static Blob sealedCopy(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return region_ ? regionData() : vector_.data(); }
  std::size_t size() const { return region_ ? regionSize() : vector_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t& front() const { return data()[0]; }
  const std::uint8_t& back() const { return data()[size() - 1]; }
  void clear();

  // Changing a blob: it becomes a vector of its own first (a received
  // buffer or mapping is copied once; a vector is changed where it is).
  // Reading never copies.
  std::vector<std::uint8_t>& mutableBytes();
  template <std::input_iterator It>
  void insert(const_iterator at, It first, It last) {
    const auto offset = at - begin();
    auto& bytes = mutableBytes();
    bytes.insert(bytes.begin() + offset, first, last);
  }
  void push_back(std::uint8_t byte) { mutableBytes().push_back(byte); }
  void resize(std::size_t size) { mutableBytes().resize(size); }
  void reserve(std::size_t size) { mutableBytes().reserve(size); }

  // The sealed memory file that holds the bytes; -1 when there is none.
  int sealedDescriptor() const;

  operator std::span<const std::uint8_t>() const { return {data(), size()}; }  // NOLINT
  // Free when the blob holds a vector it can give up; a copy otherwise.
  operator std::vector<std::uint8_t>() const& { return std::vector<std::uint8_t>(begin(), end()); }  // NOLINT
  operator std::vector<std::uint8_t>() &&;                                  // NOLINT
  std::vector<std::uint8_t> toVector() && { return std::move(*this); }

  friend bool operator==(const Blob& a, const Blob& b) { return equal(a, b.data(), b.size()); }
  friend bool operator==(const Blob& a, const std::vector<std::uint8_t>& b) { return equal(a, b.data(), b.size()); }

 private:
  struct Region;
  static bool equal(const Blob& a, const std::uint8_t* data, std::size_t size);
  const std::uint8_t* regionData() const;
  std::size_t regionSize() const;

  std::vector<std::uint8_t> vector_;
  // Read-only bytes shared by copies: an adopted buffer or a mapping.
  std::shared_ptr<const Region> region_;
};

// The blobs of a message. Also built from a vector of byte vectors, each
// moved in whole, as code written for byte vectors does.
class Blobs : public std::vector<Blob> {
 public:
  using std::vector<Blob>::vector;
  Blobs() = default;
  Blobs(std::vector<std::vector<std::uint8_t>> vectors) {  // NOLINT: implicit by design
    reserve(vectors.size());
    for (auto& bytes : vectors) emplace_back(std::move(bytes));
  }
};

}  // namespace tolvane::xpc
