#include "app/Execution/sealed_manifest_replay_ledger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

TEST(SealedManifestReplayLedgerTest, SecondUseIsRefusedUntilTheEntryExpires) {
  testing::TempDir dir("ledger");
  SealedManifestReplayLedger ledger(dir / "state");
  EXPECT_TRUE(ledger.recordFirstUse("t", 1, "n1", 2000, 1000));
  EXPECT_FALSE(ledger.recordFirstUse("t", 1, "n1", 2000, 1500));
  EXPECT_TRUE(ledger.recordFirstUse("t", 2, "n2", 2000, 1500));
  EXPECT_TRUE(ledger.recordFirstUse("t", 1, "n1", 5000, 2000)) << "kept only until expiry plus skew";
}

TEST(SealedManifestReplayLedgerTest, AnotherProcessSeesTheUse) {
  testing::TempDir dir("ledger");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SealedManifestReplayLedger ledger(dir / "state");
    ::_exit(ledger.recordFirstUse("t", 1, "shared", 9e15, 1000) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SealedManifestReplayLedger ledger(dir / "state");
  EXPECT_FALSE(ledger.recordFirstUse("t", 1, "shared", 9e15, 2000));
}

TEST(SealedManifestReplayLedgerTest, DamagedLedgerFailsClosed) {
  testing::TempDir dir("ledger");
  SealedManifestReplayLedger ledger(dir / "state");
  ASSERT_TRUE(ledger.recordFirstUse("t", 1, "n1", 2000, 1000));
  std::ofstream(ledger.file()) << "{not json";
  EXPECT_ANY_THROW(ledger.recordFirstUse("t", 1, "n2", 2000, 1000));
}

}  // namespace
}  // namespace tolvane
