/*
 * Checks that a nonce is accepted once while its entry is kept, including across processes, that a
 * damaged ledger raises an error, and that the stored bytes keep their form. Times are made up and
 * passed in, so no test waits for a clock.
 */
#include "app/Execution/sealed_manifest_replay_ledger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/exec/unix_milliseconds.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_manifest_replay_ledger_test {

exec::WallTime at(double unixMs) { return exec::wallTimeFromUnixMilliseconds(unixMs); }

TEST(SealedManifestReplayLedgerTest, SecondUseIsRefusedUntilTheEntryExpires) {
  testing::TempDir dir("ledger");
  SealedManifestReplayLedger ledger(dir / "state");
  EXPECT_TRUE(ledger.recordFirstUse("t", 1, "n1", at(2000), at(1000)));
  EXPECT_FALSE(ledger.recordFirstUse("t", 1, "n1", at(2000), at(1500)));
  EXPECT_TRUE(ledger.recordFirstUse("t", 2, "n2", at(2000), at(1500)));
  // Now equals the stored limit of 2000, which already counts as expired, so the same nonce is
  // accepted again.
  EXPECT_TRUE(ledger.recordFirstUse("t", 1, "n1", at(5000), at(2000))) << "kept only until expiry plus skew";
}

TEST(SealedManifestReplayLedgerTest, AnotherProcessSeesTheUse) {
  testing::TempDir dir("ledger");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither continues the test nor runs destructors such as
  // that of dir. Its exit status 0 means that its use was recorded.
  if (child == 0) {
    SealedManifestReplayLedger ledger(dir / "state");
    ::_exit(ledger.recordFirstUse("t", 1, "shared", at(4e12), at(1000)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SealedManifestReplayLedger ledger(dir / "state");
  // The limit of 4e12 lies far beyond 2000, so expiry plays no part; the refusal can only come
  // from the entry the child wrote.
  EXPECT_FALSE(ledger.recordFirstUse("t", 1, "shared", at(4e12), at(2000)));
}

TEST(SealedManifestReplayLedgerTest, DamagedLedgerFailsClosed) {
  testing::TempDir dir("ledger");
  SealedManifestReplayLedger ledger(dir / "state");
  ASSERT_TRUE(ledger.recordFirstUse("t", 1, "n1", at(2000), at(1000)));
  // The temporary stream truncates the file and closes it at the end of this statement, before the
  // next call reads it.
  std::ofstream(ledger.file()) << "{not json";
  // The nonce is a new one, so the error comes from the damage and not from a replay.
  EXPECT_ANY_THROW(ledger.recordFirstUse("t", 1, "n2", at(2000), at(1000)));
}

// Entries are stored as the service wrote them before: times as milliseconds
// since 1970, fractions kept.
TEST(SealedManifestReplayLedgerTest, StoredEntriesKeepTheirBytes) {
  testing::TempDir dir("ledger");
  SealedManifestReplayLedger ledger(dir / "state");
  ASSERT_TRUE(ledger.recordFirstUse("task-1", 2, "n1", at(1'800'000'300'000.0), at(1'800'000'000'000.0)));
  // The first entry is still valid at this time, so it is carried over ahead of the new one. The
  // half millisecond checks that fractions are not rounded away.
  ASSERT_TRUE(ledger.recordFirstUse("task-2", 1, "n2", at(1'800'000'300'000.5), at(1'800'000'000'000.0)));
  std::ifstream in(ledger.file(), std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored,
            R"([{"task_id":"task-1","attempt":2,"nonce":"n1","keep_until_ms":1800000300000.0},)"
            R"({"task_id":"task-2","attempt":1,"nonce":"n2","keep_until_ms":1800000300000.5}])");
}

}  // namespace sealed_manifest_replay_ledger_test
}  // namespace tolvane
