#pragma once

#include <string>

#include "test-support/filesystem/temp_dir.h"

namespace nerrin::testing {

// The project's one scratch folder for tests (test-support/filesystem), seen
// the way the engine's tests use paths: as text.
class TempDir : public ::tolvane::testing::TempDir {
 public:
  TempDir() : ::tolvane::testing::TempDir("nerrin"), text_(::tolvane::testing::TempDir::path().string()) {}

  const std::string& path() const { return text_; }

 private:
  std::string text_;
};

}  // namespace nerrin::testing
