/*
 * Runs read_text_file on real files in a per-process temporary directory, created before and
 * removed after each test.
 */
#include "engine/core/text_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/core/error.h"

namespace nerrin {
namespace {

class ReadTextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("read_text_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes with this statement, so the bytes are written before the caller
    // reads them.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ReadTextFileTest, ReturnsBytesUnchanged) {
  // The explicit length keeps the NUL, which would otherwise end the string after 7 bytes.
  std::string bytes("\xEF\xBB\xBF{\r\n}\0tail", 10);
  EXPECT_EQ(read_text_file(write("a.json", bytes)), bytes);
  EXPECT_EQ(read_text_file(write("empty", "")), "");
}

TEST_F(ReadTextFileTest, UnreadablePathsFail) {
  // The missing name fails at open, the directory at read.
  for (const std::string& path : {(dir_ / "missing").string(), dir_.string()}) {
    try {
      read_text_file(path);
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "nerrin: cannot read " + path);
    }
  }
}

}  // namespace
}  // namespace nerrin
