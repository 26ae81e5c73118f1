/*
 * Checks what the view model loads from defaults while it is created, and the figures it computes
 * from the job history. Tests write history or settings into the shared defaults_ first and call
 * makeModel() afterwards, because loading is done by the time it returns. Times come from the
 * virtual clock, which stands still unless a test moves it, so age limits and day boundaries can
 * be hit to the second.
 */
#include "app/app_view_model.h"

#include "app/app_view_model_test_support.h"

namespace tolvane::testing {
namespace app_view_model_test {

using Seconds = std::chrono::duration<double>;

using namespace std::chrono_literals;

// The start lies ten seconds before the end, and tests use the type as a label to recognise rows
// after loading.
JobRecord recordEndingAt(Instant end, std::string type = "llm.chat") {
  JobRecord record = JobRecord::completed(std::move(type), "cpu", end.advancedBy(Seconds(-10)), end, 10, false);
  return record;
}

class AppViewModelStartUpTest : public AppViewModelFixture {
 protected:
  Instant nowInstant() const { return Instant::fromWallTime(clock_->wallNow()); }
  // Writes the rows as the bytes of a JSON array, together with the schema version that decides
  // whether they are read at all. Version 2 is current; rows under version 1 are dropped.
  void storeHistory(const std::vector<JobRecord>& rows, std::int64_t version) {
    json::Json array = json::Json::array();
    for (const auto& row : rows) array.push_back(row.toJson());
    std::string text = json::dump(array);
    defaults_.set("jobHistory", defaults::Value(defaults::Bytes(text.begin(), text.end())));
    defaults_.set("jobHistorySchemaVersion", defaults::Value(version));
  }
  // Gives 0 for a missing key as well as for an empty array, so tests that need the key to be
  // absent ask object() instead.
  std::size_t storedHistoryRows() const {
    auto data = defaults_.data("jobHistory");
    if (!data) return 0;
    return json::parse(std::string(data->begin(), data->end())).size();
  }
};

TEST_F(AppViewModelStartUpTest, FirstStartWithEmptyDefaults) {
  auto& model = makeModel();
  settle();
  const auto& state = model.state();
  EXPECT_FALSE(state.session);
  EXPECT_TRUE(state.jobHistory.empty());
  EXPECT_EQ(state.routineConfig, RoutineConfig{});
  EXPECT_EQ(defaults_.integer("jobHistorySchemaVersion"), 2);
  EXPECT_FALSE(defaults_.object("jobHistory"));
  EXPECT_EQ(state.connectionStatus, ConnectionStatus::disconnected);
  EXPECT_EQ(state.availability.state, AvailabilityState::sleepingOrUnreachable);
  EXPECT_EQ(state.availability.reason, "Not connected");
  EXPECT_EQ(state.availability.workMode, "balanced");
  EXPECT_EQ(state.availability.updatedAt.time_since_epoch().count(), nowInstant().unixSeconds());
  EXPECT_EQ(launchAtLogin_, std::vector<bool>{false}) << "the login item follows the stored setting, off until turned on";
  // The whole log is compared, so a start or disconnect without a session would fail here too.
  EXPECT_EQ(engine_->calls, std::vector<std::string>{"setPolicy"});
  EXPECT_EQ(model.connectionRevision(), 0) << "no session, no connect";
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AppViewModelStartUpTest, HistoryOfAnOlderSchemaIsDiscardedEvenWhenItDecodes) {
  // The row is recent and well formed, which leaves the version number as the only reason to drop
  // it.
  storeHistory({recordEndingAt(nowInstant())}, 1);
  auto& model = makeModel();
  EXPECT_TRUE(model.state().jobHistory.empty());
  EXPECT_FALSE(defaults_.object("jobHistory"));
  EXPECT_EQ(defaults_.integer("jobHistorySchemaVersion"), 2);
}

TEST_F(AppViewModelStartUpTest, CurrentHistoryIsPrunedToSevenDaysAndStoresTheNewestHundred) {
  Instant now = nowInstant();
  std::vector<JobRecord> rows;
  // The rows lie one minute apart, so the oldest ended 149 * 60 = 8940 seconds ago, far inside
  // seven days. Age removes none of them: memory keeps all 150, and only the stored copy is cut to
  // 100.
  for (int i = 0; i < 150; ++i) rows.push_back(recordEndingAt(now.advancedBy(Seconds(-60.0 * i)), "row" + std::to_string(i)));
  storeHistory(rows, 2);
  auto& model = makeModel();
  ASSERT_EQ(model.state().jobHistory.size(), 150u);
  EXPECT_EQ(model.state().jobHistory.front().type, "row0") << "stored order is kept";
  EXPECT_EQ(storedHistoryRows(), 100u);
}

TEST_F(AppViewModelStartUpTest, AgeBoundaryOfSevenDays) {
  Instant now = nowInstant();
  // Seven days are 7 * 86400 = 604800 seconds. A row of exactly that age stays, and one second
  // more removes it.
  JobRecord exactly = recordEndingAt(now.advancedBy(Seconds(-604800)), "exactly");
  JobRecord older = recordEndingAt(now.advancedBy(Seconds(-604801)), "older");
  JobRecord byStart = recordEndingAt(now, "byStart");
  // Without an end time the age is taken from the start, here one second past the limit.
  byStart.completedAt.reset();
  byStart.startedAt = now.advancedBy(Seconds(-604801));
  // An end in the future gives a negative age, which is below the limit, so the row is kept.
  JobRecord future = recordEndingAt(now.advancedBy(Seconds(3600)), "future");
  storeHistory({exactly, older, byStart, future}, 2);
  auto& model = makeModel();
  std::vector<std::string> kept;
  for (const auto& row : model.state().jobHistory) kept.push_back(row.type);
  EXPECT_EQ(kept, (std::vector<std::string>{"exactly", "future"}));
}

TEST_F(AppViewModelStartUpTest, UndecodableSettingsKeepTheDefaultsAndTheStoredBytesUntilSaved) {
  // These two bytes are not valid JSON. Loading falls back to the defaults but must not overwrite
  // what is stored.
  defaults_.set("routineConfig", defaults::Value(defaults::Bytes{'{', 'x'}));
  auto& model = makeModel();
  EXPECT_EQ(model.state().routineConfig, RoutineConfig{});
  EXPECT_EQ(defaults_.data("routineConfig"), (defaults::Bytes{'{', 'x'}));

  RoutineConfig changed;
  changed.idleOnlyMode = true;
  changed.disabledModelIDs = {"model-a"};
  model.saveRoutineConfig(changed);
  settle();
  EXPECT_EQ(model.state().routineConfig, changed);
  EXPECT_EQ(disabledModels_, std::set<std::string>{"model-a"});
  EXPECT_EQ(engine_->count("setPolicy"), 2u) << "start-up and the save each hand the settings over";

  // Only the model is dropped; defaults_ stays and carries the saved settings over to the next
  // one.
  model_.reset();
  launchAtLogin_.clear();
  auto& restarted = makeModel();
  EXPECT_EQ(restarted.state().routineConfig, changed) << "the saved settings survive a restart";
}

// ---- Statistics.

class AppViewModelStatisticsTest : public AppViewModelStartUpTest {};

TEST_F(AppViewModelStatisticsTest, AverageDurationTable) {
  auto rows = [](std::vector<std::optional<double>> durations) {
    std::vector<JobRecord> out;
    for (auto d : durations) {
      JobRecord row;
      row.durationSeconds = d;
      out.push_back(row);
    }
    return out;
  };
  // The average is cut down, not rounded: 30 and 100 give 65 seconds, shown as "1m", and 59.9 is
  // shown as "59s". Minutes begin at exactly 60. Without a single duration the result is an en
  // dash.
  struct Case {
    std::vector<std::optional<double>> durations;
    std::string expected;
  } cases[] = {
      {{30.0, 100.0}, "1m"},
      {{20.0, 40.0}, "30s"},
      {{59.9}, "59s"},
      {{60.0}, "1m"},
      {{}, "\u2013"},
      {{std::nullopt, 0.4}, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppViewModel::formatAverageDuration(rows(c.durations)), c.expected);
  }
  std::vector<std::optional<double>> sixty(60, std::nullopt);
  // Durations exist only at indexes 54 to 59, while the window covers 0 to 49. The window is thus
  // applied before rows without a duration are skipped, otherwise these six would give "10s".
  for (int i = 54; i < 60; ++i) sixty[i] = 10.0;
  EXPECT_EQ(AppViewModel::formatAverageDuration(rows(sixty)), "\u2013") << "only the 50 newest count";
}

TEST_F(AppViewModelStatisticsTest, TodayCountsUseTheStartTimeOfEachJob) {
  // Virtual time starts at midnight UTC; move to 10:00.
  clock_->advance(10h);
  Instant now = nowInstant();
  // 36000 seconds are the ten hours the clock has just moved.
  Instant midnight = now.advancedBy(Seconds(-36000));
  JobRecord failedToday = JobRecord::failed("llm.chat", now.advancedBy(Seconds(-60)), now, "boom");
  // Started a minute before midnight and failed a minute after it, so it counts for yesterday and
  // failedToday stays at 1.
  JobRecord failedAcrossMidnight = JobRecord::failed("llm.chat", midnight.advancedBy(Seconds(-60)), midnight.advancedBy(Seconds(60)), "x");
  JobRecord unpaid = JobRecord::completed("llm.chat", "cpu", now.advancedBy(Seconds(-30)), now, 30, true);
  JobRecord unpaidAbsent = JobRecord::completed("llm.chat", "cpu", now.advancedBy(Seconds(-30)), now, 30, false);
  // An absent flag is not the same as unpaid, so this row must not raise the count to 2.
  unpaidAbsent.unpaid.reset();
  storeHistory({failedToday, failedAcrossMidnight, unpaid, unpaidAbsent}, 2);
  auto& model = makeModel();
  EXPECT_EQ(model.failedToday(), 1u);
  EXPECT_EQ(model.unpaidJobsToday(), 1u);
  // This figure depends on the earnings summary, so the four local rows do not replace the dash.
  EXPECT_EQ(model.jobsToday(), "\u2014") << "no earnings summary";
}

}  // namespace app_view_model_test
}  // namespace tolvane::testing
