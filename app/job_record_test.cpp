/*
 * Checks job rows and the history rules against one fixed time, so that ages fall exactly on or
 * beside the limits. Rows come from the same factory functions the engine uses. Their random ids
 * show which rows survived a step and in what order.
 */
#include "app/job_record.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace job_record_test {

using Seconds = std::chrono::duration<double>;

using json::Json;

// A whole number of seconds, which a double holds exactly, so the tests on the limit don't suffer
// from rounding.
const Instant kNow{800000000};

// The start lies 10 seconds before the end, matching the duration. With 604800 the row ends
// exactly on the limit and starts 10 seconds beyond it, so it is kept only because the end counts.
JobRecord rowEndedSecondsAgo(double seconds) {
  return JobRecord::completed("mlx_llm", "mlx_llm:xpc_no_network", kNow.advancedBy(Seconds(-seconds - 10)), kNow.advancedBy(Seconds(-seconds)),
                              10, false);
}

TEST(JobRecordTest, RowsAsTheEngineMakesThem) {
  JobRecord failed = JobRecord::failed("unknown", kNow.advancedBy(Seconds(-5)), kNow, "Model disabled");
  Json encoded = failed.toJson();
  // Compares the whole text, which fixes the key order, the absence of unset fields and the form
  // of the times: 800000000 - 5 is written as 799999995.0. The random id has to be spliced in.
  EXPECT_EQ(json::dump(encoded), R"({"id":")" + failed.id +
                                     R"(","type":"unknown","status":"failed","startedAt":799999995.0,"completedAt":800000000.0,"failureReason":"Model disabled"})");
  JobRecord paid = JobRecord::completed("mlx_llm", "e", kNow, kNow, 1.5, false);
  EXPECT_FALSE(paid.toJson().contains("unpaid"));
  EXPECT_EQ(JobRecord::completed("mlx_llm", "e", kNow, kNow, 1.5, true).toJson()["unpaid"], true);

  EXPECT_EQ(failed.id.size(), 36u);
  // Index 14 is the version digit of a UUID, after 8 digits, a hyphen, 4 digits and a hyphen.
  // Version 4 means random.
  EXPECT_EQ(failed.id[14], '4');
  EXPECT_EQ(failed.id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(failed.id, paid.id);
}

TEST(JobRecordTest, RoundTripAndStatusText) {
  JobRecord row = JobRecord::completed("whisper_ane", "whisper_ane:xpc_no_network", kNow, kNow.advancedBy(Seconds(2.5)), 2.5, true);
  JobRecord back = JobRecord::fromJson(json::parse(json::dump(row.toJson())));
  EXPECT_EQ(back.id, row.id);
  EXPECT_EQ(back.status, JobRecord::JobStatus::completed);
  EXPECT_EQ(back.completedAt, row.completedAt);
  EXPECT_EQ(back.unpaid, true);
  Json bad = row.toJson();
  // Status texts match by exact case, so a capital letter is enough to make the row undecodable.
  bad["status"] = "Completed";
  EXPECT_THROW(JobRecord::fromJson(bad), json::JsonError);
}

TEST(JobHistoryTest, RetentionByAge) {
  std::vector<JobRecord> rows = {rowEndedSecondsAgo(604801), rowEndedSecondsAgo(604800), rowEndedSecondsAgo(0)};
  JobRecord startedOnly = rowEndedSecondsAgo(0);
  startedOnly.completedAt.reset();
  // Half a second over the limit. With no end set, the age is taken from the start, so this row
  // must go.
  startedOnly.startedAt = kNow.advancedBy(Seconds(-604800.5));
  rows.push_back(startedOnly);
  auto kept = JobHistory::withoutExpired(rows, kNow);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, rows[1].id);
  EXPECT_EQ(kept[1].id, rows[2].id);
}

TEST(JobHistoryTest, StoresAtMostTheFirstHundredRows) {
  std::vector<JobRecord> rows;
  // The oldest row ended 149 seconds ago, so none has expired and only the limit of 100 cuts the
  // list.
  for (int i = 0; i < 150; ++i) rows.push_back(rowEndedSecondsAgo(i));
  Json stored = JobHistory::encodeForStorage(rows, kNow);
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored[0]["id"], rows[0].id);
  EXPECT_EQ(stored[99]["id"], rows[99].id);
  EXPECT_EQ(rows.size(), 150u);
}

TEST(JobHistoryTest, RestoreAtLaunch) {
  // 700000 seconds exceed the limit of 604800, so the second row decodes but is then dropped as
  // expired.
  std::vector<JobRecord> rows = {rowEndedSecondsAgo(10), rowEndedSecondsAgo(700000)};
  Json stored = Json::array({rows[0].toJson(), rows[1].toJson()});

  auto current = JobHistory::restore(2, &stored, kNow);
  EXPECT_FALSE(current.discardStored);
  ASSERT_EQ(current.rows.size(), 1u);
  EXPECT_EQ(current.rows[0].id, rows[0].id);

  // The list itself would decode; the old or missing version alone makes restore discard it.
  for (std::optional<std::int64_t> version : {std::optional<std::int64_t>(1), std::optional<std::int64_t>(0),
                                              std::optional<std::int64_t>()}) {
    auto old = JobHistory::restore(version, &stored, kNow);
    EXPECT_TRUE(old.discardStored);
    EXPECT_TRUE(old.rows.empty());
  }

  Json broken = stored;
  // The damaged row is the expired one. Decoding comes before the age limit, so the intact first
  // row is lost with it.
  broken[1].erase("status");
  auto undecodable = JobHistory::restore(2, &broken, kNow);
  EXPECT_TRUE(undecodable.rows.empty());
  EXPECT_FALSE(undecodable.discardStored);
  EXPECT_TRUE(JobHistory::restore(2, nullptr, kNow).rows.empty());
}

TEST(JobHistoryTest, TodayCounts) {
  const Instant startOfDay = kNow.advancedBy(Seconds(-3600));
  std::vector<JobRecord> rows = {
      JobRecord::completed("a", "e", kNow, kNow, 1, true),
      JobRecord::completed("a", "e", startOfDay, kNow, 1, true),
      JobRecord::completed("a", "e", startOfDay.advancedBy(Seconds(-1)), kNow, 1, true),
      JobRecord::completed("a", "e", kNow, kNow, 1, false),
      JobRecord::failed("a", kNow, kNow, "x"),
      JobRecord::failed("a", startOfDay.advancedBy(Seconds(-1)), kNow, "x"),
  };
  // Counts the unpaid jobs started at kNow and exactly at startOfDay. The one begun a second
  // earlier is left out although it ended today, as is the paid one.
  EXPECT_EQ(JobHistory::unpaidJobsToday(rows, startOfDay), 2u);
  EXPECT_EQ(JobHistory::failedJobsToday(rows, startOfDay), 1u);
}

}  // namespace job_record_test
}  // namespace tolvane
