#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// The files the reference scripts of this folder commit, for the tests that
// compare the product with them. TOLVANE_REFERENCE_DIR is this folder.
namespace tolvane::testing {

inline std::filesystem::path referenceFolder() { return TOLVANE_REFERENCE_DIR; }

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string readReferenceFile(const std::filesystem::path& relative) {
  return readFile(referenceFolder() / relative);
}

}  // namespace tolvane::testing
