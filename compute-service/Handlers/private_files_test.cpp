/*
 * Checks the size limits, the copy loop and the clean-up of PrivateFiles on real descriptors:
 * regular files, a directory, a pipe and a sysfs file. The fixture writes files of a chosen length
 * into a temporary directory and turns a refused read into its error code. Copies land in the
 * environment's scratch directory, which the tests inspect to see that a refused copy leaves no
 * file behind.
 */
#include "compute-service/Handlers/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/Execution/vision_ocr_contract.h"
#include "compute-service/compute_service_test_support.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class PrivateFilesTest : public ::testing::Test {
 protected:
  posix::UniqueFd openWith(const std::string& name, std::size_t bytes) {
    const fs::path path = environment_.tmp() / name;
    // The stream is a temporary that closes at the end of this statement, so all bytes are in the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'y');
    return posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // Gives -1 when the read succeeds, which differs from the codes the tests expect. An exception
  // of another type is not caught and fails the test.
  static int readCode(int fd, std::uint64_t cap) {
    try {
      PrivateFiles::readBoundedRegularFile(fd, cap);
      return -1;
    } catch (const contracts::ContractError& error) {
      EXPECT_EQ(error.domain(), "XPCVisionOCRContractError");
      return error.code();
    }
  }

  testing::FrameEnvironment environment_;
};

TEST_F(PrivateFilesTest, WholeReadsTakeRegularFilesFromOneByteToTheirCap) {
  // The descriptor is a temporary that lives until the end of the full expression, so it is still
  // open while the read runs.
  EXPECT_EQ(PrivateFiles::readBoundedRegularFile(openWith("at-cap", 8).get(), 8), std::string(8, 'y'));
  EXPECT_EQ(PrivateFiles::readBoundedRegularFile(openWith("one", 1).get(), 8), "y");
  constexpr int kInputTooLarge = static_cast<int>(XPCVisionOCRContractError::inputTooLarge);
  EXPECT_EQ(readCode(openWith("over", 9).get(), 8), kInputTooLarge);
  EXPECT_EQ(readCode(openWith("empty", 0).get(), 8), kInputTooLarge);
  posix::UniqueFd directory(::open(environment_.tmp().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(readCode(directory.get(), 8), kInputTooLarge);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  posix::UniqueFd readEnd(pipe[0]), writeEnd(pipe[1]);
  // A pipe cannot be read by offset, so pread would end in a system_error. Getting inputTooLarge
  // shows that the file type is checked before any read.
  EXPECT_EQ(readCode(readEnd.get(), 8), kInputTooLarge);
}

TEST_F(PrivateFilesTest, CopiesAreRefusedBeforeAnyFileExistsAndNamedByPurpose) {
  using Kind = PrivateInputCopyError::Kind;
  auto kindOf = [](int fd, std::uint64_t cap) -> std::optional<Kind> {
    try {
      PrivateFiles::copyBounded(fd, cap, "wav", "audio");
      return std::nullopt;
    } catch (const PrivateInputCopyError& error) {
      return error.kind();
    }
  };
  EXPECT_EQ(kindOf(openWith("empty", 0).get(), 4), Kind::inputTooLarge);
  EXPECT_EQ(kindOf(openWith("over", 5).get(), 4), Kind::inputTooLarge);
  EXPECT_TRUE(fs::is_empty(testing::FrameEnvironment::scratch()));

  // Larger than one copy piece, so the loop runs more than once.
  const std::size_t size = PrivateFiles::kCopyChunkBytes + 3;
  // With 1,048,579 bytes the loop reads a full piece, then 3 bytes, then 0 to end. The cap equals
  // the size, so this also covers a copy exactly at its limit.
  const fs::path copy = PrivateFiles::copyBounded(openWith("big", size).get(), size, "wav", "audio");
  EXPECT_EQ(fs::file_size(copy), size);
  EXPECT_EQ(copy.parent_path(), testing::FrameEnvironment::scratch());
  EXPECT_TRUE(copy.filename().string().starts_with("tv-xpc-audio-input-"));
  EXPECT_EQ(copy.extension(), ".wav");
}

TEST_F(PrivateFilesTest, AFileWhoseLengthChangedSinceItsStatusIsRefusedAndItsCopyRemoved) {
  // A sysfs file states 4,096 bytes and holds fewer: the same as a file cut
  // after its status was read.
  posix::UniqueFd changing(::open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC));
  if (!changing) GTEST_SKIP() << "no sysfs";
  try {
    // The cap of 8192 lies above the stated 4,096 bytes, so the size check passes and the copy
    // begins; the mismatch shows only once the end is reached.
    PrivateFiles::copyBounded(changing.get(), 8192, "bin", "x");
    ADD_FAILURE() << "copied";
  } catch (const PrivateInputCopyError& error) {
    EXPECT_EQ(error.kind(), PrivateInputCopyError::Kind::malformedInput);
  }
  EXPECT_TRUE(fs::is_empty(testing::FrameEnvironment::scratch())) << "the partial copy is removed";
  // The same descriptor can be read again without rewinding, because the copy used explicit
  // offsets and left its position alone.
  EXPECT_EQ(readCode(changing.get(), 8192), static_cast<int>(XPCVisionOCRContractError::malformedRequest));
}

TEST_F(PrivateFilesTest, AMissingScratchIsUnavailableScratch) {
  // With the directory gone, a valid one-byte input passes the size check and the failure comes
  // from creating the destination.
  fs::remove_all(testing::FrameEnvironment::scratch());
  try {
    PrivateFiles::copyBounded(openWith("one", 1).get(), 4, "bin", "x");
    ADD_FAILURE();
  } catch (const PrivateInputCopyError& error) {
    EXPECT_EQ(error.kind(), PrivateInputCopyError::Kind::unavailableScratch);
    EXPECT_STREQ(error.what(), "isolated worker could not allocate private scratch");
  }
}

}  // namespace
}  // namespace tolvane
