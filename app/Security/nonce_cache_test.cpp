/*
 * Tests which nonces survive when another is inserted, and that a repeated nonce keeps a single
 * entry with the newer time. Pruning happens inside insert, so each row needs a second insert to
 * trigger it.
 */
#include <gtest/gtest.h>

#include "app/Security/envelope.h"
#include "platform/exec/unix_milliseconds.h"

namespace tolvane {
namespace nonce_cache_test {

exec::WallTime atMs(double ms) { return exec::wallTimeFromUnixMilliseconds(ms); }

TEST(NonceCacheTest, InsertPrunesByAgeAndKeepsWhatIsStillNeeded) {
  struct Row {
    const char* name;
    double recordedAt;
    double keepUntil;
    double insertAt;
    bool kept;
  };
  // Has to equal the cache's default ttl, which the rows leave untouched. With a keep-until of
  // 360,010, an insert at 360,010 keeps the old entry and one at 360,011 drops it.
  const double ttl = 360'000;
  const Row rows[] = {
      {"younger_than_ttl", 0, 0, ttl - 1, true},
      {"exactly_ttl_old", 0, 0, ttl, false},
      {"older_than_ttl", 0, 0, ttl * 3, false},
      {"recorded_after_insert_time", ttl * 5, 0, 0, true},
      {"old_but_window_still_open", 0, ttl + 10, ttl + 5, true},
      {"old_and_window_just_closed", 0, ttl + 10, ttl + 10, true},
      {"old_and_window_passed", 0, ttl + 10, ttl + 11, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Envelope::NonceCache cache;
    cache.insert("old", atMs(row.recordedAt), atMs(row.keepUntil));
    // This insert does the pruning, judged at its own time.
    cache.insert("new", atMs(row.insertAt));
    EXPECT_EQ(cache.contains("old"), row.kept);
    EXPECT_TRUE(cache.contains("new"));
    EXPECT_EQ(cache.seen.at("new").recordedAt, atMs(row.insertAt));
  }
}

TEST(NonceCacheTest, ReinsertReplacesTheEntry) {
  Envelope::NonceCache cache;
  cache.insert("n", atMs(10));
  cache.insert("n", atMs(20));
  EXPECT_EQ(cache.seen.size(), 1u);
  EXPECT_EQ(cache.seen.at("n").recordedAt, atMs(20));
}

}  // namespace nonce_cache_test
}  // namespace tolvane
