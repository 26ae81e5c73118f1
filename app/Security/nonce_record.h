// The coordinator link's accepted nonces kept on disk, so that a signed frame
// accepted before a restart (a crash, an update, kill -9) is still refused as a
// replay after it, for as long as it would have been in memory.
//
// Nonces are not secret (they travel in signed frames), so the file is plain
// JSON, written atomically after every accepted frame and before the frame is
// acted on. Entries past both their ttl and their keep-until time are dropped
// on every load and save, which bounds the file by the frames of one skew
// window; a file over kMaximumFileBytes or that does not parse is set aside
// (never trusted, never fatal) and the link starts with an empty record.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/Security/envelope.h"

namespace tolvane {

class NonceRecord {
 public:
  static constexpr std::size_t kMaximumEntries = 50'000;
  static constexpr std::size_t kMaximumFileBytes = 8 * 1024 * 1024;
  static constexpr char kFileName[] = "router-nonces.json";

  explicit NonceRecord(std::filesystem::path file) : file_(std::move(file)) {}

  // The stored nonces still alive at `now`, under `ttl`; an empty cache when
  // there is no usable file. Never throws.
  Envelope::NonceCache load(exec::WallTime now, std::chrono::milliseconds ttl) const;
  // The nonces alive at `now` of a record's text, as load reads the file.
  // Throws std::exception for a text that load sets aside.
  static Envelope::NonceCache decode(std::string_view text, exec::WallTime now, std::chrono::milliseconds ttl);
  // Replaces the file with the cache's entries that are alive at `now`.
  // Throws std::system_error when the file cannot be written.
  void save(const Envelope::NonceCache& cache, exec::WallTime now) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace tolvane
