#include "app/device_fingerprint.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvane {
namespace device_fingerprint_test {

class DeviceFingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fingerprint-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }
  std::string writeId(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(DeviceFingerprintTest, IsAKeyedHashOfTheMachineIdAsLowerCaseHex) {
  const std::string id = writeId("machine-id", "0123456789abcdef0123456789abcdef\n");
  const auto first = DeviceFingerprint::current(id);
  // HMAC-SHA256 under the app's key, never the bare digest of the id.
  EXPECT_EQ(first, "73ab07985f1871f93a77d0901b66762b0f39e474874c6fd33e7a24577a78fb99");
  EXPECT_NE(first, sha256HexDigest("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(DeviceFingerprint::current(id), first) << "stable across calls";

  EXPECT_NE(DeviceFingerprint::current(writeId("other-id", "fedcba9876543210fedcba9876543210\n")), first) << "another machine, another fingerprint";
}

TEST_F(DeviceFingerprintTest, UnreadableOrEmptyIdGivesNothing) {
  EXPECT_EQ(DeviceFingerprint::current((dir_ / "missing").string()), std::nullopt);
  EXPECT_EQ(DeviceFingerprint::current(writeId("empty", "")), std::nullopt);
  EXPECT_EQ(DeviceFingerprint::current(writeId("newline", "\n")), std::nullopt);
}

TEST_F(DeviceFingerprintTest, RealMachineIdGives64LowerHexDigits) {
  if (!std::filesystem::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
  const auto fingerprint = DeviceFingerprint::current();
  if (!fingerprint) GTEST_SKIP() << "/etc/machine-id is empty here";
  ASSERT_EQ(fingerprint->size(), 64u);
  for (char c : *fingerprint) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

TEST(Sha256HexDigestTest, KnownVector) {
  EXPECT_EQ(sha256HexDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace device_fingerprint_test
}  // namespace tolvane
