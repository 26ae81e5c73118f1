/*
 * Checks how NerrinLibrary binds an engine library from a path: which files it refuses and with
 * which PilotErrorKind, which optional functions it reports as absent, and how its revision
 * relates to the file. Expected refusals in the first two tests go through bindFailure, which
 * reduces the thrown PilotError to its kind, and loaded then asks the dynamic loader whether a
 * library is still mapped. Tests that alter a file do so on a copy in a temporary folder.
 */
#include "compute-service/Nerrin/nerrin_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane::compute {
namespace {

PilotErrorKind bindFailure(const char* path) {
  try {
    NerrinLibrary library(path);
  } catch (const PilotError& e) {
    return e.kind();
  }
  // Reached when the constructor did not throw. The value returned is one that no caller here
  // expects, so the comparison at the call fails as well.
  ADD_FAILURE() << path << " bound";
  return PilotErrorKind::refused;
}

bool loaded(const char* path) {
  // RTLD_NOLOAD yields a handle only if the library is already mapped. Such a handle counts as a
  // new reference, so it must be closed or the query itself would keep the library loaded.
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(NerrinLibraryTest, RefusesWrongInterfaceVersionsAndMissingFunctionsAndClosesAgain) {
  EXPECT_EQ(bindFailure(FAKE_NERRIN_ABI1_PATH), PilotErrorKind::incompatibleRuntime);
  EXPECT_EQ(bindFailure(FAKE_NERRIN_ABI3_PATH), PilotErrorKind::incompatibleRuntime);
  EXPECT_EQ(bindFailure(FAKE_NERRIN_NO_FREE_PATH), PilotErrorKind::incompatibleRuntime);
  // A constructor that throws gets no destructor call, so a handle left open on the refusal path
  // would show up here.
  EXPECT_FALSE(loaded(FAKE_NERRIN_ABI1_PATH));
  EXPECT_FALSE(loaded(FAKE_NERRIN_ABI3_PATH));
  EXPECT_FALSE(loaded(FAKE_NERRIN_NO_FREE_PATH));
}

TEST(NerrinLibraryTest, MissingOrUnloadableFileIsUnavailable) {
  testing::TempDir dir;
  EXPECT_EQ(bindFailure((dir / "libnerrin.so").c_str()), PilotErrorKind::libraryUnavailable);
  std::ofstream(dir / "libnerrin.so") << "not an ELF file";
  // The file now exists but cannot be loaded, and gives the same kind as the absent one.
  EXPECT_EQ(bindFailure((dir / "libnerrin.so").c_str()), PilotErrorKind::libraryUnavailable);
}

TEST(NerrinLibraryTest, AFileOrFolderOthersCouldChangeIsRefusedBeforeLoading) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& file)> spoil;
    std::string message;  // the clear sentence the refusal carries
  };
  const std::vector<Case> cases = {
      {"group-writable file", [](auto&, auto& file) { ::chmod(file.c_str(), 0664); },
       "is writable by its group or by others."},
      {"world-writable file", [](auto&, auto& file) { ::chmod(file.c_str(), 0646); },
       "is writable by its group or by others."},
      {"group-writable folder", [](auto& folder, auto&) { ::chmod(folder.c_str(), 0770); },
       "The engine library's folder"},
      {"file of another account", [](auto&, auto& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       "is owned by uid 65534, neither root nor the service's account."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "file of another account" && ::geteuid() != 0) continue;  // only root may give a file away
    testing::TempDir dir;
    const auto folder = dir / "service";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const auto file = folder / "libnerrin.so";
    std::filesystem::copy_file(FAKE_NERRIN_PATH, file);
    ::chmod(file.c_str(), 0755);
    { NerrinLibrary trusted(file); }
    // The same file has just bound successfully, so the refusal below comes from this one change.
    c.spoil(folder, file);
    try {
      NerrinLibrary library(file);
      ADD_FAILURE() << "bound";
    } catch (const PilotError& e) {
      EXPECT_EQ(e.kind(), PilotErrorKind::libraryUnavailable);
      // Matches a fragment, since the full message may hold more than this sentence.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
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
  // The block above has ended the library's lifetime, so this checks that destruction unloads it.
  EXPECT_FALSE(loaded(FAKE_NERRIN_NO_POLICY_PATH));
}

TEST(NerrinLibraryTest, RevisionIsTheHashOfTheLoadedFileAndFollowsAReplacement) {
  testing::TempDir dir;
  auto path = dir / "libnerrin.so";
  std::filesystem::copy_file(FAKE_NERRIN_PATH, path);
  // Outlives the block below, which ends the first binding before the file is overwritten.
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
