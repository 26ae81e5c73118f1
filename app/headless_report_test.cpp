/*
 * Feeds HeadlessReport hand-built status snapshots and finished-job records and compares the exact
 * lines it returns. One test drives a single report through an ordered table, so each expectation
 * depends on the last state, running jobs and ended jobs that earlier rows left behind. The other
 * covers the retry part of the state line, with the time zone pinned because the next try is
 * printed as local time.
 */
#include "app/headless_report.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/files/scoped_env.h"

namespace tolvane {
namespace headless_report_test {

TaskAssignment task(std::string id, std::string type) {
  TaskAssignment assignment;
  assignment.id = std::move(id);
  assignment.type = std::move(type);
  return assignment;
}

// Leaving out the active list means an empty one, which the report takes as every job it saw
// running having ended.
DeviceState::Status status(DeviceState::DeviceStatus state, std::optional<std::string> device = std::nullopt,
                           std::optional<std::string> error = std::nullopt, std::vector<TaskAssignment> active = {}) {
  DeviceState::Status s;
  s.status = state;
  s.deviceId = std::move(device);
  s.statusError = std::move(error);
  s.activeTasks = std::move(active);
  return s;
}

// With an id on the record the report matches by id alone; without one it falls back to the oldest
// ended job of the same kind.
JobRecord withTask(JobRecord record, std::string id) {
  record.taskId = std::move(id);
  return record;
}

TEST(HeadlessReportTest, OneLinePerChangeOfStateAndPerJobStartAndEnd) {
  using S = DeviceState::DeviceStatus;
  // The failed records are given no duration, so their 3.0 s and 0.0 s come from the distance
  // between their two instants.
  const Instant t0 = Instant::fromUnixSeconds(1'700'000'000);
  struct Step {
    DeviceState::Status status;
    std::vector<JobRecord> finished;
    std::vector<std::string> expected;
  };
  // Rows must stay in order. In the sixth, t-1 has left the active list, so the cpu_bench record
  // without an id finds it by kind and prints its name. The embed record finds no ended job of its
  // kind and prints "-".
  const std::vector<Step> steps = {
      {status(S::enrolling), {}, {"provider enrolling"}},
      {status(S::disconnected, std::nullopt, "Could not connect to the server."), {},
       {"provider disconnected; Could not connect to the server."}},
      // The same state again prints nothing.
      {status(S::disconnected, std::nullopt, "Could not connect to the server."), {}, {}},
      {status(S::connected, "device-1"), {}, {"provider connected as device device-1"}},
      {status(S::connected, "device-1", std::nullopt, {task("t-1", "cpu_bench"), task("t-2", "mlx_llm")}),
       {},
       {"job t-1 cpu_bench started", "job t-2 mlx_llm started"}},
      {status(S::connected, "device-1", std::nullopt, {task("t-2", "mlx_llm")}),
       {JobRecord::completed("cpu_bench", "cpu", t0, t0.advancedBy(std::chrono::milliseconds(1500)), 1.5, false)},
       {"job t-1 cpu_bench completed in 1.5 s"}},
      {status(S::reconnecting, "device-1"),
       {JobRecord::failed("mlx_llm", t0, t0.advancedBy(std::chrono::seconds(3)), "The model is not installed.")},
       {"provider reconnecting as device device-1", "job t-2 mlx_llm failed in 3.0 s: The model is not installed."}},
      // A record whose job was never seen running still gets its line.
      {status(S::reconnecting, "device-1"), {JobRecord::failed("embed", t0, t0, "Refused.")}, {"job - embed failed in 0.0 s: Refused."}},
      // A job that started and ended between two reads, named by its record.
      {status(S::reconnecting, "device-1"), {withTask(JobRecord::completed("cpu_bench", "cpu", t0, t0, 0.1, false), "t-3")},
       {"job t-3 cpu_bench started", "job t-3 cpu_bench completed in 0.1 s"}},
  };
  HeadlessReport report;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.lines(steps[i].status, steps[i].finished), steps[i].expected);
  }
}

TEST(HeadlessReportTest, WhileItTriesAgainTheLineSaysWhyAndWhenTheNextTryIs) {
  // Held in an optional so that reset() ends the override before the last tzset(). Left to the end
  // of the scope, it would end after that call.
  std::optional<files::testing::ScopedEnv> utc(std::in_place, "TZ", "UTC");
  ::tzset();
  using S = DeviceState::DeviceStatus;
  DeviceState::Status dropped = status(S::reconnecting, "device-1", "Reconnecting to the router");
  // Shown in parentheses only because it differs from the status error; an equal cause would be
  // left out.
  dropped.offlineCause = "The connection was reset.";
  dropped.nextAttemptAt = std::chrono::system_clock::from_time_t(1'700'000'004);  // 22:13:24 UTC
  DeviceState::Status later = dropped;
  // Eight seconds later, so only the printed time changes, which is enough to make a new line.
  later.nextAttemptAt = std::chrono::system_clock::from_time_t(1'700'000'012);
  HeadlessReport report;
  EXPECT_EQ(report.lines(dropped, {}),
            std::vector<std::string>{"provider reconnecting as device device-1; Reconnecting to the router (The connection "
                                     "was reset.); next try at 22:13:24"});
  EXPECT_EQ(report.lines(dropped, {}), std::vector<std::string>{}) << "the same wait is told once";
  EXPECT_EQ(report.lines(later, {}).size(), 1u) << "each new try is told";
  utc.reset();
  ::tzset();
}

}  // namespace headless_report_test
}  // namespace tolvane
