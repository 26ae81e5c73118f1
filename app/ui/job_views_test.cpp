// The jobs page's, the rows', the inspector's and the help page's rules at
// their boundaries, with no toolkit.
#include "app/ui/job_views.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace job_views_test {

using namespace JobViews;
using Status = JobRecord::JobStatus;

// 2026-12-18 00:05 in a day that starts at `kMidnight` (seconds since 2001).
constexpr double kMidnight = 819244800;
// The lower bound of "Today". The value is fixed, so the results do not depend on the machine's
// clock or time zone.
const Instant kStartOfDay{kMidnight};
// Five minutes into the day: a job started 300 seconds ago falls exactly on midnight, and one
// started 360 seconds ago belongs to the day before.
const Instant kNow{kMidnight + 300};

// Makes a record with just an id, a type, a status and a start `startedAgo` seconds before `kNow`.
// The end, duration, failure reason and pay flag keep their defaults, so a test sets just the ones
// it is about.
JobRecord job(std::string id, std::string type, Status status, double startedAgo) {
  JobRecord made;
  made.id = std::move(id);
  made.type = std::move(type);
  made.status = status;
  made.startedAt = kNow.advancedBy(std::chrono::duration<double>(-startedAgo));
  return made;
}

// Reduces a filter's result to its ids in the order given, so comparing with a list also checks
// that the history's order is kept. The rows are pointers to the caller's records and need them
// alive.
std::vector<std::string> ids(const std::vector<const JobRecord*>& rows) {
  std::vector<std::string> out;
  for (const auto* row : rows) out.push_back(row->id);
  return out;
}

// A date formatter with a predictable result, passed to `facts` in place of the real one. The cast
// drops fractions of a second.
std::string fixedDate(Instant at) { return "at " + std::to_string(static_cast<long long>(at.secondsSinceReferenceDate)); }

TEST(JobViewsTest, FilterLabelsInCaseOrderAndDefaults) {
  // The labels are gathered by walking the filter arrays, so the comparison below fixes the order
  // in which the page shows the choices as well as their wording.
  std::vector<std::string_view> results, whens;
  for (auto filter : kResultFilters) results.push_back(label(filter));
  for (auto filter : kWhenFilters) whens.push_back(label(filter));
  EXPECT_EQ(results, (std::vector<std::string_view>{"Everything", "Successful", "Failed"}));
  EXPECT_EQ(whens, (std::vector<std::string_view>{"Today", "This week", "This month", "All time"}));
  const Filters fresh;
  EXPECT_TRUE(fresh.isDefault());
  EXPECT_EQ(fresh.result, ResultFilter::all);
  EXPECT_EQ(fresh.when, WhenFilter::all);
  // No chosen type is a case of its own with its own chip text; a chosen type shows its title
  // instead of its raw id.
  EXPECT_EQ(typeChipLabel(fresh.type), "Any kind of work");
  EXPECT_EQ(typeChipLabel(std::string("mlx_llm")), "Running a chat model");
}

TEST(JobViewsTest, TimeWindowsCutAtTheirExactBoundaries) {
  // Each start lies on or next to a cut. A week is 7 * 86400 = 604800 seconds and must still
  // count, while 604801 must not; 2592001 is one second more than 30 days.
  const std::vector<JobRecord> history{
      job("yesterday-2359", "cpu_bench", Status::completed, 360),          // 23:59 the day before
      job("today-0000", "cpu_bench", Status::completed, 300),              // exactly at midnight
      job("week-6d23h", "cpu_bench", Status::completed, 6 * 86400 + 23 * 3600),
      job("week-exact", "cpu_bench", Status::completed, 604800),
      job("week-7d1s", "cpu_bench", Status::completed, 604801),
      job("month-29d", "cpu_bench", Status::completed, 29 * 86400),
      job("month-30d1s", "cpu_bench", Status::completed, 2592001),
  };
  struct Case {
    WhenFilter when;
    std::vector<std::string> shown;
  };
  // "Today" is cut at the start of the day, but the week runs back from `kNow`. Counted from
  // midnight, `week-7d1s` would lie 604501 seconds back and wrongly be shown.
  const Case cases[] = {
      {WhenFilter::today, {"today-0000"}},
      {WhenFilter::week, {"yesterday-2359", "today-0000", "week-6d23h", "week-exact"}},
      {WhenFilter::month, {"yesterday-2359", "today-0000", "week-6d23h", "week-exact", "week-7d1s", "month-29d"}},
      {WhenFilter::all,
       {"yesterday-2359", "today-0000", "week-6d23h", "week-exact", "week-7d1s", "month-29d", "month-30d1s"}},
  };
  for (const auto& c : cases) {
    Filters filters;
    filters.when = c.when;
    // The label is printed on failure, to tell which window of the loop broke.
    EXPECT_EQ(ids(filtered(history, filters, kNow, kStartOfDay)), c.shown) << label(c.when);
  }
  // The end plays no part: a job started yesterday that ended today is not "Today".
  JobRecord late = history[0];
  late.completedAt = kNow;
  EXPECT_FALSE(passes(late, Filters{ResultFilter::all, WhenFilter::today, {}, {}}, kStartOfDay));
}

// Checks the outcome, the kind and the search text together, with the time window left open so
// that it removes nothing.
TEST(JobViewsTest, OutcomeKindAndSearchCombine) {
  // The ids and types are chosen to overlap: "LLM" occurs in the type of the two chat jobs and in
  // the id of one benchmark job, so a search has to look at both fields.
  const std::vector<JobRecord> history{
      job("a1b2c3d4-chat-ok", "mlx_llm", Status::completed, 10),
      job("e5f6-chat-failed", "mlx_llm", Status::failed, 20),
      job("0000-bench-failed", "cpu_bench", Status::failed, 30),
      job("LLM-in-the-id", "cpu_bench", Status::completed, 40),
      job("with space", "cpu_bench", Status::completed, 50),
  };
  struct Case {
    std::string name;
    // Filled by position below: outcome, time window, kind, search text. An empty `{}` leaves that
    // filter off.
    Filters filters;
    std::vector<std::string> shown;
  };
  // The kind must match exactly, so "MLX_LLM" finds nothing, while the search ignores case and
  // finds `a1b2c3d4-chat-ok` by "A1B2". Search text is not trimmed, and titles are not searched:
  // "chat model" finds nothing although the chat jobs carry it in theirs.
  const Case cases[] = {
      {"successful", {ResultFilter::success, WhenFilter::all, {}, {}},
       {"a1b2c3d4-chat-ok", "LLM-in-the-id", "with space"}},
      {"failed", {ResultFilter::failed, WhenFilter::all, {}, {}}, {"e5f6-chat-failed", "0000-bench-failed"}},
      {"failed of one kind", {ResultFilter::failed, WhenFilter::all, std::string("mlx_llm"), {}}, {"e5f6-chat-failed"}},
      {"kind is exact", {ResultFilter::all, WhenFilter::all, std::string("MLX_LLM"), {}}, {}},
      // The type's raw id in any case, as well as ids.
      {"search LLM", {ResultFilter::all, WhenFilter::all, {}, "LLM"},
       {"a1b2c3d4-chat-ok", "e5f6-chat-failed", "LLM-in-the-id"}},
      {"search by id", {ResultFilter::all, WhenFilter::all, {}, "A1B2"}, {"a1b2c3d4-chat-ok"}},
      {"a lone space is a search", {ResultFilter::all, WhenFilter::all, {}, " "}, {"with space"}},
      {"search by title finds nothing", {ResultFilter::all, WhenFilter::all, {}, "chat model"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(filtered(history, c.filters, kNow, kStartOfDay)), c.shown) << c.name;
}

TEST(JobViewsTest, TypeMenuListsEveryKindOnceByTitle) {
  // Five jobs of four kinds: `mlx_llm` occurs twice and must give a single entry.
  const std::vector<JobRecord> history{
      job("1", "some_new_kind", Status::completed, 1), job("2", "mlx_llm", Status::failed, 2),
      job("3", "cpu_bench", Status::completed, 3),     job("4", "mlx_llm", Status::completed, 4),
      job("5", "apple_ocr", Status::completed, 5),
  };
  std::vector<std::string> titles;
  // The types come back as raw ids and are turned into titles here, because the order being
  // checked is that of the titles the user reads.
  for (const auto& id : historicalTypes(history)) titles.push_back(workloadTitle(id));
  // Stops the test on a wrong count, since the message below reads the first two titles.
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end())) << titles[0] << ", " << titles[1];
  // A kind without a title of its own gets one made from its id: `some_new_kind` becomes "Some new
  // kind".
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Some new kind"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Running a chat model"), titles.end());
  EXPECT_TRUE(historicalTypes({}).empty());
}

TEST(JobViewsTest, RelativeTimesHaveNoDayUnit) {
  struct Case {
    double ago;
    std::string text;
  };
  // Values are cut down, not rounded: 59.9 seconds gives "59s ago" and 3599 seconds "59m ago".
  // Anything under ten seconds, a start in the future included, reads "just now", and three days
  // stay in hours: 259200 / 3600 = 72.
  const Case cases[] = {{-30, "just now"}, {0, "just now"},    {9.9, "just now"}, {10, "10s ago"},
                        {59.9, "59s ago"}, {60, "1m ago"},     {3599, "59m ago"}, {3600, "1h ago"},
                        {3 * 86400, "72h ago"}};
  for (const auto& c : cases) {
    EXPECT_EQ(relativeTime(kNow.advancedBy(std::chrono::duration<double>(-c.ago)), kNow), c.text) << c.ago;
  }
  // A record with a completed status but no end. The row's time then falls back to the start, 120
  // seconds ago, and moves to the end as soon as one is set.
  JobRecord running = job("x", "cpu_bench", Status::completed, 120);
  EXPECT_EQ(relativeTime(rowTime(running), kNow), "2m ago") << "without an end, the start";
  running.completedAt = kNow.advancedBy(std::chrono::seconds(-15));
  EXPECT_EQ(relativeTime(rowTime(running), kNow), "15s ago");
}

TEST(JobViewsTest, RowTextsFollowTheRecordsFieldsNotItsStatus) {
  EXPECT_EQ(shortId("abcde"), "abcde");
  // The short form is the first eight characters here; an id with fewer, as above, is kept whole.
  EXPECT_EQ(shortId("0f8c2b1e-5d4a-4c3b-9a1f-2e6d7c8b9a0f"), "0f8c2b1e");

  JobRecord plain = job("id", "mlx_llm", Status::completed, 60);
  // With neither a failure reason nor a duration there is no second line at all, rather than an
  // empty one.
  EXPECT_FALSE(detailLine(plain)) << "the title line alone";
  JobRecord completedWithReason = plain;
  completedWithReason.failureReason = "The model ran out of memory.";
  completedWithReason.durationSeconds = 3;
  // The line is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(detailLine(completedWithReason));
  // A reason wins over the duration of 3 seconds and marks the line as a failure even though the
  // job completed; the tint still follows the status.
  EXPECT_TRUE(detailLine(completedWithReason)->failure);
  EXPECT_EQ(detailLine(completedWithReason)->text, "The model ran out of memory.");
  EXPECT_EQ(statusTint(completedWithReason), TV::positive);
  JobRecord failedWithDuration = job("id", "mlx_llm", Status::failed, 60);
  failedWithDuration.durationSeconds = 185;
  ASSERT_TRUE(detailLine(failedWithDuration));
  EXPECT_FALSE(detailLine(failedWithDuration)->failure);
  // Without a reason, a failed job shows its duration as an ordinary line: 185 seconds are 3 * 60
  // + 5.
  EXPECT_EQ(detailLine(failedWithDuration)->text, "Took 3m 5s");
  EXPECT_EQ(statusTint(failedWithDuration), TV::negative);

  // The pay flag has three states. Unset and false both count as not unpaid, and only an explicit
  // true marks a test job.
  JobRecord unpaid = plain;
  EXPECT_FALSE(isUnpaid(unpaid));
  unpaid.unpaid = false;
  EXPECT_FALSE(isUnpaid(unpaid));
  unpaid.unpaid = true;
  unpaid.durationSeconds = 185;
  unpaid.completedAt = kNow.advancedBy(std::chrono::seconds(-120));
  // The spoken parts come in a fixed order: work, outcome, pay, duration, time. The time is taken
  // from the end set above, 120 seconds ago, not from the start.
  EXPECT_EQ(accessibilitySummary(unpaid, kNow), "Answered with a chat model, succeeded, unpaid test job, took 3m 5s, 2m ago");
  failedWithDuration.failureReason = "timeout";
  failedWithDuration.unpaid = true;
  // This record has no end, so its time comes from the start 60 seconds ago.
  EXPECT_EQ(accessibilitySummary(failedWithDuration, kNow), "Answered with a chat model, failed, timeout, 1m ago")
      << "a failed job's duration and pay are not spoken";
}

TEST(JobViewsTest, InspectorSentencesFactsAndSupportTexts) {
  JobRecord quick = job("abc", "mlx_llm", Status::completed, 60);
  // Below one second the duration is written as "<1s" instead of being cut to zero.
  quick.durationSeconds = 0.4;
  EXPECT_EQ(statusBadge(quick), "SUCCESS");
  EXPECT_EQ(summaryText(quick), "Your computer answered with a chat model in <1s.");
  JobRecord noDuration = job("abc", "mlx_llm", Status::completed, 60);
  EXPECT_EQ(summaryText(noDuration), "Your computer answered with a chat model.");
  JobRecord failed = job("abc", "mlx_llm", Status::failed, 60);
  failed.durationSeconds = 12;
  failed.failureReason = "timeout";
  EXPECT_EQ(statusBadge(failed), "FAILED");
  // The failed sentence puts the lower-cased title into a fixed frame and leaves out both the
  // reason and the 12 seconds.
  EXPECT_EQ(summaryText(failed), "Your computer tried to handle a running a chat model task but something went wrong.");
  JobRecord unknown = job("abc", "some_new_kind", Status::completed, 60);
  unknown.durationSeconds = 185;
  EXPECT_EQ(workloadTitle(unknown.type), "Some new kind");
  // A kind without wording of its own falls back to "finished a task", with the duration still
  // added.
  EXPECT_EQ(summaryText(unknown), "Your computer finished a task in 3m 5s.");

  const auto three = facts(noDuration, fixedDate);
  // The three basic facts are present even when the end and the duration are missing; a dash then
  // stands in for the value.
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].label, "Started");
  EXPECT_EQ(three[0].value, fixedDate(noDuration.startedAt));
  EXPECT_EQ(three[1].label, "Finished");
  EXPECT_EQ(three[1].value, "\xE2\x80\x94");
  EXPECT_EQ(three[2].label, "Took");
  EXPECT_EQ(three[2].value, "\xE2\x80\x94");
  EXPECT_EQ(facts(quick, fixedDate)[2].value, "<1s");
  JobRecord unpaid = quick;
  // False must not add a pay row; only true adds the fourth, after the others.
  unpaid.unpaid = false;
  EXPECT_EQ(facts(unpaid, fixedDate).size(), 3u);
  unpaid.unpaid = true;
  const auto four = facts(unpaid, fixedDate);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[3].label, "Pay");
  EXPECT_EQ(four[3].value, "Unpaid test job");
  // Checks just that some text comes back, so the test does not depend on the exact date format.
  EXPECT_FALSE(mediumDateShortTime(kNow).empty());

  // The text for support carries the raw type id, not the title, and the failure reason as its
  // summary.
  EXPECT_EQ(supportSummary(failed), "Local record abc\nType: mlx_llm\nSummary: timeout");
  const auto tech = technicalRows(noDuration);
  ASSERT_EQ(tech.size(), 3u);
  EXPECT_EQ(tech[0].label, "Local record ID");
  EXPECT_EQ(tech[0].value, "abc");
  EXPECT_EQ(tech[1].value, "mlx_llm");
  EXPECT_EQ(tech[2].value, "\xE2\x80\x94");
  // The whole label is lower-cased, so "ID" becomes "id".
  EXPECT_EQ(copyLabel(tech[0].label), "Copy local record id");
  // The text names what a click will do, while the chevron shows the present state.
  EXPECT_EQ(technicalToggle(false), "Show technical details");
  EXPECT_EQ(technicalChevron(false), "chevron.right");
  EXPECT_EQ(technicalToggle(true), "Hide technical details");
  EXPECT_EQ(technicalChevron(true), "chevron.down");
}

TEST(JobViewsTest, EmptyStateTexts) {
  // The headline's flag says whether the history itself is empty; the hint's flag says whether
  // jobs run in idle-only mode.
  EXPECT_EQ(emptyHeadline(true), "You'll see your work history here.");
  EXPECT_EQ(emptyHeadline(false), "No jobs match those filters.");
  EXPECT_EQ(emptyHint(true), "New jobs arrive when your computer is idle and on power.");
  EXPECT_EQ(emptyHint(false), "New jobs arrive when Balanced mode says your computer has room.");
}

TEST(JobViewsTest, HealthCheckAndSupportInfo) {
  // A default state: not signed in, disconnected, nothing probed, and no chip, memory or email
  // known.
  HelpState nothing;
  EXPECT_EQ(healthCheck(nothing),
            "Not signed in.\nNot connected (disconnected).\nCapabilities not probed yet.\nNo live telemetry yet \xE2\x80\x94 "
            "try again in a few seconds.");
  // Filled by position. Three of the fields are plain flags, so a change in their order would
  // still compile.
  HelpState everything{true, ConnectionStatus::connected, true, true, std::string("Apple M2 Pro"), 32,
                       std::string("owner@example.com")};
  EXPECT_EQ(healthCheck(everything),
            "You're signed in.\nConnected to the network.\nThis computer's capabilities are registered.\nLive telemetry "
            "is streaming.");
  HelpState paused = everything;
  paused.status = ConnectionStatus::paused;
  // The line breaks on both sides make this match the whole line, not a part of one.
  EXPECT_NE(healthCheck(paused).find("\nNot connected (paused).\n"), std::string::npos);

  const auto bare = systemInfo(nothing, "1.4.2", "Debian 12");
  // Chip, memory and email rows are left out when unknown, so just the app version and the system
  // remain.
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].label, "App version");
  EXPECT_EQ(bare[0].value, "1.4.2");
  EXPECT_EQ(bare[1].value, "Debian 12");
  EXPECT_EQ(supportInfo(nothing, "1.4.2", "Debian 12"),
            "Tolvane \xE2\x80\x94 support info\nApp version: 1.4.2\nSystem: Debian 12\nStatus: disconnected");

  const auto full = systemInfo(everything, "unknown", "Debian 12");
  ASSERT_EQ(full.size(), 5u);
  EXPECT_EQ(full[2].value, "Apple M2 Pro");
  EXPECT_EQ(full[3].value, "32 GB");
  EXPECT_EQ(full[4].label, "Signed in as");
  EXPECT_EQ(full[4].value, "owner@example.com");
  // The copied text joins chip and memory on one line, which `systemInfo` keeps as two rows, and
  // ends with the connection status, which has no row there.
  EXPECT_EQ(supportInfo(everything, "unknown", "Debian 12"),
            "Tolvane \xE2\x80\x94 support info\nApp version: unknown\nSystem: Debian 12\nChip: Apple M2 Pro \xC2\xB7 32 "
            "GB\nEmail: owner@example.com\nStatus: connected");
}

}  // namespace job_views_test
}  // namespace tolvane
