/*
 * Drives Timers with a virtual clock and an io_context that the test drains by hand, so hours of
 * delay cost no real time. Steps append their names to one list, whose order shows what ran and
 * when.
 */
#include "platform/exec/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::exec {
namespace {

using namespace std::chrono_literals;

class TimersTest : public ::testing::Test {
 protected:
  void advance(Duration by) {
    // A spawned step registers its sleep only once the io_context runs, so drain before moving
    // time; the second drain runs the steps that became due.
    testing::drain(io_);
    clock_->advance(by);
    testing::drain(io_);
  }
  std::function<void()> record(std::string name) {
    return [this, name] { fired_.push_back(name); };
  }

  asio::io_context io_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  Timers timers_{io_.get_executor(), clock_};
  std::vector<std::string> fired_;
};

TEST_F(TimersTest, StepsRunAtTheirDelayInDeadlineOrder) {
  timers_.after(5s, {}, record("late"));
  timers_.after(2s, {}, record("early"));
  advance(2s - 1ms);
  EXPECT_TRUE(fired_.empty());
  advance(1ms);
  EXPECT_EQ(fired_, std::vector<std::string>{"early"});
  // 2 s have passed, so 3 s more lands exactly on the 5 s deadline.
  advance(3s);
  EXPECT_EQ(fired_, (std::vector<std::string>{"early", "late"}));
}

TEST_F(TimersTest, ACancelledTokenStopsItsStepOnly) {
  CancelToken stopped;
  timers_.after(1s, stopped, record("stopped"));
  timers_.after(1s, {}, record("kept"));
  // Puts both steps to sleep first, so the cancel hits a pending sleeper and not one yet to start.
  testing::drain(io_);
  stopped.cancel();
  advance(1h);
  EXPECT_EQ(fired_, std::vector<std::string>{"kept"});
  EXPECT_EQ(clock_->sleeperCount(), 0u) << "the cancelled step still waits";
}

}  // namespace
}  // namespace tolvane::exec
