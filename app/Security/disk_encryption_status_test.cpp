/*
 * Tests the cache with a virtual clock and a counting fake probe, so ages are exact and nothing
 * sleeps. The real probe is tested separately, with substituted block device facts.
 */
#include "app/Security/disk_encryption_status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/exec/virtual_clock.h"
#include "platform/storage/block_device_facts.h"

namespace tolvane {
namespace disk_encryption_status_test {

using std::chrono::seconds;

class FileVaultStatusTest : public ::testing::Test {
 protected:
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  FileVaultState answer_ = FileVaultState::on;
  int probes_ = 0;
  // Declared last because members are initialised in order and this one needs clock_ already set.
  FileVaultStatus status_{clock_, [this] {
                            ++probes_;
                            return answer_;
                          }};
};

TEST_F(FileVaultStatusTest, CacheLifetimes) {
  struct Case {
    FileVaultState state;
    seconds age;
    bool probesAgain;
  };
  const Case cases[] = {
      {FileVaultState::on, seconds(29), false},     {FileVaultState::on, seconds(30), true},
      {FileVaultState::on, seconds(31), true},      {FileVaultState::off, seconds(4), false},
      {FileVaultState::off, seconds(6), true},      {FileVaultState::unknown, seconds(4), false},
      {FileVaultState::unknown, seconds(5), true},
  };
  for (const Case& c : cases) {
    answer_ = c.state;
    // The forced call stores a new entry at the current virtual time, so time advanced by earlier
    // rows has no effect. The count is taken after it, so only the second call is measured.
    EXPECT_EQ(status_.state(true), c.state);
    const int before = probes_;
    clock_->advance(c.age);
    EXPECT_EQ(status_.state(), c.state);
    EXPECT_EQ(probes_ - before, c.probesAgain ? 1 : 0) << toWire(c.state) << " at " << c.age.count();
  }
}

TEST_F(FileVaultStatusTest, ForceAlwaysProbesAndReplacesTheCache) {
  EXPECT_EQ(status_.state(), FileVaultState::on);
  answer_ = FileVaultState::off;
  EXPECT_EQ(status_.state(), FileVaultState::on);  // cached
  EXPECT_EQ(status_.state(true), FileVaultState::off);
  EXPECT_EQ(status_.state(), FileVaultState::off);
  // The first call and the forced one probed; the other two were answered from the cache.
  EXPECT_EQ(probes_, 2);
}

TEST(FileVaultProbeTest, FollowsTheBlockDeviceWalk) {
  struct Case {
    std::optional<BlockDeviceFacts> facts;
    FileVaultState expected;
  };
  // The first two rows differ only in the third flag, and the expected state follows it.
  const Case cases[] = {
      {BlockDeviceFacts{true, false, true}, FileVaultState::on},
      {BlockDeviceFacts{true, false, false}, FileVaultState::off},
      {std::nullopt, FileVaultState::unknown},
  };
  for (const Case& c : cases) {
    setBlockDeviceFactsProbeForTesting([&](dev_t) { return c.facts; });
    EXPECT_EQ(FileVaultStatus::probe(), c.expected);
    std::ostringstream out;
    EXPECT_EQ(FileVaultStatus::runSelfTest(out), 0);
    EXPECT_EQ(out.str(), "selftest-filevault: " + std::string(toWire(c.expected)) + "\n");
  }
  // The hook refers to this test's local table, so it must not stay installed after the test ends.
  setBlockDeviceFactsProbeForTesting({});
}

}  // namespace disk_encryption_status_test
}  // namespace tolvane
