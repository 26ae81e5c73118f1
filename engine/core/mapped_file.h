#pragma once

#include <cstdint>
#include <string>

namespace nerrin {

// A whole file mapped read-only and private; unmapped on destruction. Lives
// behind a shared pointer, so it is neither copied nor moved.
struct MappedFile {
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string path;
  const std::uint8_t* data = nullptr;  // null for an empty file
  std::uint64_t length = 0;
};

}  // namespace nerrin
