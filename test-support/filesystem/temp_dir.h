#pragma once

#include <filesystem>
#include <string>

namespace tolvane::testing {

// A fresh private directory removed with everything under it on destruction.
// Placed on a memory-backed file system (/dev/shm) when one exists, because
// test builds accept tmpfs as protected customer storage.
class TempDir {
 public:
  explicit TempDir(const std::string& label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& leaf) const { return path_ / leaf; }
  // The path of `name` inside, as text (for code that takes paths as strings).
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvane::testing
