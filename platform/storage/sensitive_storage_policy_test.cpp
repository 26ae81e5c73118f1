/*
 * Exercises the storage policy through its refusal sentences, with an empty string standing for
 * acceptance. Volume conditions are simulated by replacing the process-wide block-device probe,
 * while paths, descriptors and file-system types are real. Because the sentence depends on which
 * check fails first, the expected texts also pin the order of the checks. The magic-number lookup
 * that the policy relies on is tested at the end.
 */
#include "platform/storage/sensitive_storage_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/storage/block_device_facts.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Replaces the probe for one scope and restores the real one on leaving it, even after a failed
// assertion. Overrides must not be nested, since the inner destructor would remove the outer one
// too.
class ProbeOverride {
 public:
  explicit ProbeOverride(std::optional<BlockDeviceFacts> facts) {
    setBlockDeviceFactsProbeForTesting([facts](dev_t) { return facts; });
  }
  ~ProbeOverride() { setBlockDeviceFactsProbeForTesting({}); }
};

// Returns the refusal sentence, or an empty string on acceptance. Other exceptions, such as
// filesystem_error for a missing path, pass through.
std::string refusal(const fs::path& path) {
  try {
    SensitiveStoragePolicy::validateCustomerWritableDirectory(path);
  } catch (const SensitiveStoragePolicy::ValidationError& error) {
    return error.text();
  }
  return "";
}

// "open failed" differs from the policy's sentences, so a broken setup cannot pass for a refusal.
std::string descriptorRefusal(const fs::path& path, int flags, bool requireDirectory) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return "open failed";
  std::string text;
  try {
    SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(fd, requireDirectory);
  } catch (const SensitiveStoragePolicy::ValidationError& error) {
    text = error.text();
  }
  ::close(fd);
  return text;
}

// Uses the real probe, so the temporary folder must lie on storage this build accepts, such as
// tmpfs.
TEST(SensitiveStoragePolicyTest, AcceptsProtectedDirectoryAndResolvesLinks) {
  TempDir dir("policy");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  EXPECT_EQ(SensitiveStoragePolicy::validateCustomerWritableDirectory(dir / "alias"),
            fs::canonical(dir / "real"));
}

TEST(SensitiveStoragePolicyTest, DescriptionCarriesTheSentence) {
  SensitiveStoragePolicy::ValidationError error("the filesystem is read-only");
  EXPECT_STREQ(error.what(), "Customer task storage is not protected: the filesystem is read-only");
}

TEST(SensitiveStoragePolicyTest, RefusesByVolumeFacts) {
  TempDir dir("policy");
  struct Row {
    const char* name;
    std::optional<BlockDeviceFacts> facts;
    const char* sentence;
  };
  // The facts are given as internal, removable, encrypted. The first two rows fail in the
  // descriptor check, which runs first; the USB and removable rows pass it and fail only in the
  // directory check.
  const Row rows[] = {
      {"unencrypted", BlockDeviceFacts{true, false, false},
       "the opened storage object is outside the FileVault Data volume"},
      {"unidentified device", std::nullopt, "the FileVault Data volume could not be opened"},
      {"usb disk", BlockDeviceFacts{false, false, true}, "use the computer's internal SSD"},
      {"removable disk", BlockDeviceFacts{true, true, true}, "use the computer's internal SSD"},
      {"protected", BlockDeviceFacts{true, false, true}, ""},
  };
  for (const auto& row : rows) {
    // Lives for one row, so the next row starts from the real probe.
    ProbeOverride probe(row.facts);
    EXPECT_EQ(refusal(dir.path()), row.sentence) << row.name;
  }
}

TEST(SensitiveStoragePolicyTest, RefusesPathsThatAreNotDirectories) {
  TempDir dir("policy");
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(refusal("relative/path"), "the path is not a file URL");
  EXPECT_EQ(refusal(""), "the path is not a file URL");
  // The file exists and resolves, so the refusal comes from opening it as a directory.
  EXPECT_EQ(refusal(dir / "file"), "the directory could not be opened safely");
  EXPECT_THROW(SensitiveStoragePolicy::validateCustomerWritableDirectory(dir / "missing"), fs::filesystem_error);
}

TEST(SensitiveStoragePolicyTest, DescriptorChecks) {
  TempDir dir("policy");
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(descriptorRefusal(dir / "file", O_RDONLY, false), "");
  EXPECT_EQ(descriptorRefusal(dir / "file", O_RDONLY, true), "the opened storage object is not a directory");
  EXPECT_EQ(descriptorRefusal(dir.path(), O_RDONLY | O_DIRECTORY, false),
            "the opened storage object is not a regular file");
  EXPECT_EQ(descriptorRefusal("/proc", O_RDONLY | O_DIRECTORY, true),
            "the opened storage object is not on writable local APFS");
  // /proc/self is a symbolic link, which this open follows because the flags lack O_NOFOLLOW; what
  // gets judged is the process directory behind it.
  EXPECT_EQ(descriptorRefusal("/proc/self", O_RDONLY | O_DIRECTORY, true),
            "the opened storage object is not on writable local APFS");
}

// Only the number is left after the close, so fstat fails and the refusal comes before the file
// type is considered. Nothing may open a descriptor in between, or the number could be valid
// again.
TEST(SensitiveStoragePolicyTest, ClosedDescriptorCannotBeIdentified) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  try {
    SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(fd, false);
    FAIL() << "expected a refusal";
  } catch (const SensitiveStoragePolicy::ValidationError& error) {
    EXPECT_EQ(error.text(), "the opened storage object could not be identified");
  }
}

TEST(FileSystemTypeNameTest, NamesKnownMagics) {
  EXPECT_EQ(fileSystemTypeName(0xEF53), "ext4");
  // This magic does not fit a signed 32-bit integer, so it stays positive only where long has 64
  // bits.
  EXPECT_EQ(fileSystemTypeName(0x9123683E), "btrfs");
  EXPECT_EQ(fileSystemTypeName(0x01021994), "tmpfs");
  EXPECT_EQ(fileSystemTypeName(0x12345), "unknown");
}

}  // namespace
}  // namespace tolvane
