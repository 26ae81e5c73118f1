/*
 * Tests that accepted nonces outlive a restart through a file, and what happens when that file is
 * stale, damaged or too large. Each case uses its own temporary directory and passes times
 * explicitly, so no result depends on the clock. A save followed by a load into a fresh cache
 * stands for the restart.
 */
#include "app/Security/nonce_record.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace nonce_record_test {

using namespace std::chrono_literals;

exec::WallTime recordAt(double ms) { return exec::wallTimeFromUnixMilliseconds(ms); }

constexpr std::chrono::milliseconds kRecordTtl{360'000};

TEST(NonceRecordTest, AFrameAcceptedBeforeARestartIsStillAReplayAfterIt) {
  ::tolvane::testing::TempDir dir("nonce-record");
  const ::tolvane::testing::EnvelopeSigner signer("router-test");
  Envelope::KeyResolver resolver = [&](const std::string& kid) -> std::optional<crypto::Ed25519PublicKey> {
    if (kid == signer.kid()) return signer.privateKey().publicKey();
    return std::nullopt;
  };
  const double signedAt = 1'767'225'600'000;
  const json::Json frame = signer.sign("assign", {{"task_id", "t-1"}}, ::tolvane::testing::EnvelopeSigner::Domain::taskAssign,
                                       signedAt, "n-1");
  const NonceRecord record(dir / NonceRecord::kFileName);
  {
    Envelope::NonceCache before = record.load(recordAt(signedAt), kRecordTtl);
    // A successful verify enters the nonce into `before`; saving without this step would write an
    // empty record.
    ASSERT_TRUE(Envelope::verify(frame, recordAt(signedAt + 10), 300'000ms, before, resolver).ok());
    record.save(before, recordAt(signedAt + 10));
  }
  // A new process: only the file remains.
  Envelope::NonceCache after = record.load(recordAt(signedAt + 60'000), kRecordTtl);
  // Same frame, 60,000 ms after signing and so within the 300,000 ms allowed. The expected error
  // is nonceReplay, which can come only from the reloaded nonce.
  auto again = Envelope::verify(frame, recordAt(signedAt + 60'000), 300'000ms, after, resolver);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), Envelope::VerifyError::Case::nonceReplay);
}

TEST(NonceRecordTest, OnlyEntriesStillInsideTheirWindowSurviveASaveAndALoad) {
  struct Row {
    const char* name;
    double recordedAt;
    double keepUntil;
    double loadAt;
    bool kept;
  };
  const double ttl = static_cast<double>(kRecordTtl.count());
  const Row rows[] = {
      {"younger than the ttl", 0, 0, ttl - 1, true},
      {"exactly the ttl old", 0, 0, ttl, false},
      {"old, kept until later", 0, ttl + 10, ttl + 10, true},
      {"old, keep-until passed", 0, ttl + 10, ttl + 11, false},
      {"dated after the load (clock went back)", ttl * 5, 0, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::tolvane::testing::TempDir dir("nonce-record");
    const NonceRecord record(dir / NonceRecord::kFileName);
    Envelope::NonceCache cache;
    // save judges entries by the cache's own ttl, while load takes its ttl as an argument; both
    // must agree for the rows to hold.
    cache.ttl = kRecordTtl;
    // Written straight into the map, because insert would raise a keep-until of 0 to the recorded
    // time and spoil the last row.
    cache.seen["n"] = {recordAt(row.recordedAt), recordAt(row.keepUntil)};
    // At time 0 every row is still alive, so all of them reach the file and the outcome is decided
    // by the load alone. For example, a keep-until of 360,010 survives a load at 360,010 but not
    // at 360,011.
    record.save(cache, recordAt(0));
    const Envelope::NonceCache loaded = record.load(recordAt(row.loadAt), kRecordTtl);
    EXPECT_EQ(loaded.contains("n"), row.kept);
    if (row.kept) {
      EXPECT_EQ(loaded.seen.at("n").recordedAt, cache.seen.at("n").recordedAt);
      EXPECT_EQ(loaded.seen.at("n").keepUntil, cache.seen.at("n").keepUntil);
    }
    EXPECT_EQ(loaded.ttl, kRecordTtl);
  }
}

TEST(NonceRecordTest, AnUnusableFileIsSetAsideAndTheRecordStartsEmpty) {
  struct Row {
    const char* name;
    std::string content;
  };
  // The rows fail at different stages: parsing, field mapping, the size test before reading
  // (8,388,609 bytes against a cap of 8,388,608), and the range test on stored times. In the last
  // row only the keep-until time is bad, which is enough to reject the whole record.
  const Row rows[] = {
      {"not JSON", "{\"entries\": ["},
      {"wrong shape", "{\"entries\": [{\"nonce\": 7}]}"},
      {"over the size cap", std::string(NonceRecord::kMaximumFileBytes + 1, ' ')},
      // Past what a WallTime holds (a fuzzer's finding: the conversion was undefined).
      {"a time far in the future",
       R"({"entries":[{"nonce":"n-0","recorded_at_ms":1800001906740000000000.0,"keep_until_ms":177770}]})"},
      {"a time before 1970", R"({"entries":[{"nonce":"n-0","recorded_at_ms":0,"keep_until_ms":-9e15}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::tolvane::testing::TempDir dir("nonce-record");
    const NonceRecord record(dir / NonceRecord::kFileName);
    std::ofstream(record.file()) << row.content;
    EXPECT_TRUE(record.load(recordAt(0), kRecordTtl).seen.empty());
    EXPECT_FALSE(std::filesystem::exists(record.file()));
    EXPECT_TRUE(std::filesystem::exists(record.file().string() + ".unreadable"));
  }
  ::tolvane::testing::TempDir dir("nonce-record");
  // A file that does not exist is the normal first start: the cache is empty and nothing is
  // renamed.
  EXPECT_TRUE(NonceRecord(dir / "absent.json").load(recordAt(0), kRecordTtl).seen.empty());
}

TEST(NonceRecordTest, ARecordOverItsCapIsNotSavedCutShort) {
  ::tolvane::testing::TempDir dir("nonce-record");
  const NonceRecord record(dir / NonceRecord::kFileName);
  Envelope::NonceCache cache;
  // The inclusive bound makes 50,001 entries, one over the cap. Their keep-until equals the save
  // time, so none is dropped as expired before the count is checked.
  for (std::size_t i = 0; i <= NonceRecord::kMaximumEntries; ++i) cache.seen["n" + std::to_string(i)] = {recordAt(0), recordAt(0)};
  EXPECT_THROW(record.save(cache, recordAt(0)), std::system_error);
  // The count is checked before anything is written, so a refused save leaves no file.
  EXPECT_FALSE(std::filesystem::exists(record.file()));
}

}  // namespace nonce_record_test
}  // namespace tolvane
