#include "compute-service/Nerrin/nerrin_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane::compute {
namespace {

PilotErrorKind bindFailure(const char* path) {
  try {
    NerrinLibrary library(path);
  } catch (const PilotError& e) {
    return e.kind();
  }
  ADD_FAILURE() << path << " bound";
  return PilotErrorKind::refused;
}

bool loaded(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(NerrinLibraryTest, RefusesWrongInterfaceVersionsAndMissingFunctionsAndClosesAgain) {
  EXPECT_EQ(bindFailure(FAKE_NERRIN_ABI1_PATH), PilotErrorKind::incompatibleRuntime);
  EXPECT_EQ(bindFailure(FAKE_NERRIN_ABI3_PATH), PilotErrorKind::incompatibleRuntime);
  EXPECT_EQ(bindFailure(FAKE_NERRIN_NO_FREE_PATH), PilotErrorKind::incompatibleRuntime);
  EXPECT_FALSE(loaded(FAKE_NERRIN_ABI1_PATH));
  EXPECT_FALSE(loaded(FAKE_NERRIN_ABI3_PATH));
  EXPECT_FALSE(loaded(FAKE_NERRIN_NO_FREE_PATH));
}

TEST(NerrinLibraryTest, MissingOrUnloadableFileIsUnavailable) {
  testing::TempDir dir;
  EXPECT_EQ(bindFailure((dir / "libnerrin.so").c_str()), PilotErrorKind::libraryUnavailable);
  std::ofstream(dir / "libnerrin.so") << "not an ELF file";
  EXPECT_EQ(bindFailure((dir / "libnerrin.so").c_str()), PilotErrorKind::libraryUnavailable);
}

TEST(NerrinLibraryTest, OptionalFunctionsAreReportedAsAbsent) {
  {
    NerrinLibrary library(FAKE_NERRIN_NO_IMAGE_PATH);
    EXPECT_EQ(library.startRgb(), nullptr);
    EXPECT_EQ(library.imageGeometry(), nullptr);
    EXPECT_TRUE(library.supportsMlxChatPolicy());
  }
  {
    NerrinLibrary library(FAKE_NERRIN_NO_POLICY_PATH);
    EXPECT_NE(library.startRgb(), nullptr);
    EXPECT_FALSE(library.supportsMlxChatPolicy());
  }
  EXPECT_FALSE(loaded(FAKE_NERRIN_NO_POLICY_PATH));
}

TEST(NerrinLibraryTest, RevisionIsTheHashOfTheLoadedFileAndFollowsAReplacement) {
  testing::TempDir dir;
  auto path = dir / "libnerrin.so";
  std::filesystem::copy_file(FAKE_NERRIN_PATH, path);
  std::string first;
  {
    NerrinLibrary library(path);
    first = library.revision();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Another build in place of the file: the next binding sees it.
  std::filesystem::copy_file(FAKE_NERRIN_NO_POLICY_PATH, path, std::filesystem::copy_options::overwrite_existing);
  NerrinLibrary library(path);
  EXPECT_NE(library.revision(), first);
  EXPECT_FALSE(library.supportsMlxChatPolicy());
}

}  // namespace
}  // namespace tolvane::compute
