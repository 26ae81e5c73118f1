#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/crypto/bytes.h"

namespace tolvane::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Incremental SHA-256 for data that arrives in pieces (files, streams).
// After finish() the object may be reset() and reused.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(asBytes(text)); }
  Sha256Digest finish();
  void reset();

  static Sha256Digest hash(ByteView data);
  static Sha256Digest hash(std::string_view text) { return hash(asBytes(text)); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool finished_ = false;
};

// Lower-case hex of the SHA-256 of the data.
std::string sha256Hex(ByteView data);
inline std::string sha256Hex(std::string_view text) { return sha256Hex(asBytes(text)); }

// Lower-case hex of the SHA-256 of the whole file open as `fd`, read with
// pread so the descriptor's offset is left alone (a loader may map the very
// descriptor that was hashed). Throws std::system_error when reading fails.
std::string sha256HexOfDescriptor(int fd);

}  // namespace tolvane::crypto
