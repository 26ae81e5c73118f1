#include "app/activity_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/workload_labels.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace activity_log_test {

class ActivityLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  ActivityLog log_{clock_};
};

TEST_F(ActivityLogTest, KeepsTheNewest50NewestFirst) {
  for (int i = 1; i <= 51; ++i) {
    log_.log(ActivityLog::Kind::info, std::to_string(i));
    clock_->advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(log_.entries().size(), 50u);
  EXPECT_EQ(log_.entries().front().message, "51");
  EXPECT_EQ(log_.entries().back().message, "2");
  EXPECT_GT(log_.entries().front().at, log_.entries().back().at);
  EXPECT_NE(log_.entries()[0].id, log_.entries()[1].id);
  log_.log(ActivityLog::Kind::info, "52");
  EXPECT_EQ(log_.entries().size(), 50u);
  EXPECT_EQ(log_.entries().back().message, "3");
}

TEST_F(ActivityLogTest, TaskCompletedMessages) {
  const std::string verb = WorkloadLabels::verb("mlx_llm");
  struct Case {
    std::optional<double> duration;
    bool unpaid;
    std::string expected;
  };
  const Case cases[] = {
      {0.4, false, verb + " (took <1s)"},
      {std::nullopt, false, verb},
      {75, true, verb + " (took 1m 15s) \u2014 unpaid test job"},
      {std::nullopt, true, verb + " \u2014 unpaid test job"},
  };
  for (const Case& c : cases) {
    log_.taskCompleted("mlx_llm", c.duration, c.unpaid);
    EXPECT_EQ(log_.entries().front().message, c.expected);
    EXPECT_EQ(log_.entries().front().kind, ActivityLog::Kind::completed);
  }
}

TEST_F(ActivityLogTest, DisconnectedMessages) {
  log_.disconnected(std::nullopt);
  EXPECT_EQ(log_.entries().front().message, "Disconnected");
  log_.disconnected(std::string());
  EXPECT_EQ(log_.entries().front().message, "Disconnected \u2014 ");
  log_.disconnected(std::string("router closed"));
  EXPECT_EQ(log_.entries().front().message, "Disconnected \u2014 router closed");
  EXPECT_EQ(log_.entries().front().kind, ActivityLog::Kind::disconnected);
}

TEST(ActivityLogFormatTest, Durations) {
  struct Case {
    double seconds;
    const char* expected;
  };
  const Case cases[] = {
      {-3, "<1s"},  {0, "<1s"},    {0.99, "<1s"},    {1, "1s"},       {59.9, "59s"},
      {60, "1m"},   {60.9, "1m"},  {61, "1m 1s"},    {120.4, "2m"},   {125, "2m 5s"},
      {3600, "60m"}, {3725, "62m 5s"},
      {std::numeric_limits<double>::quiet_NaN(), "<1s"}, {std::numeric_limits<double>::infinity(), "<1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(ActivityLog::formatDuration(c.seconds), c.expected) << c.seconds;
}

}  // namespace activity_log_test
}  // namespace tolvane
