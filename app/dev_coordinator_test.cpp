#include "app/dev_coordinator.h"

#include <gtest/gtest.h>

#include "app/routine_manager.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

DevCoordinator localCoordinator() {
  DevCoordinator dev;
  dev.apiBase = "https://127.0.0.1:1";
  dev.apiPort = 1;
  dev.routerURL = "wss://127.0.0.1:2/v1/providers/ws";
  dev.routerPort = 2;
  return dev;
}

// The development switch assumes an encrypted disk and an idle owner, and
// nothing more: the owner's schedule still pauses the provider.
TEST(DevCoordinatorTest, TheOwnersScheduleHoldsAndABusyMachineIsAssumedIdle) {
  const DevCoordinator dev = localCoordinator();
  ProviderHostOptions options;
  // Time stands still: the hour read here is the one the conditions judge.
  const auto clock = std::make_shared<exec::VirtualClock>();
  dev.use(options, clock);
  ASSERT_TRUE(options.environment.runConditions);

  const int hour = RoutineManager::localHour(clock->wallNow());
  RoutineConfig quietNow;
  quietNow.scheduledWindow = RoutineConfig::ScheduleWindow{true, (hour + 1) % 24, (hour + 2) % 24};
  const RunConditionVerdict paused = options.environment.runConditions(quietNow, std::nullopt);
  EXPECT_FALSE(paused.allowed);
  EXPECT_EQ(paused.state, AvailabilityState::outsideHours);

  LiveTelemetry busy;
  busy.cpu.performanceUtilization = 1.0;
  busy.userIdleSeconds = 0;
  EXPECT_TRUE(options.environment.runConditions(RoutineConfig{}, busy).allowed);
}

// The owner's hours are judged on the provider's clock at each question, not
// on the hour the conditions were made.
TEST(DevCoordinatorTest, TheScheduleFollowsTheProvidersClock) {
  const DevCoordinator dev = localCoordinator();
  ProviderHostOptions options;
  const auto clock = std::make_shared<exec::VirtualClock>();
  dev.use(options, clock);
  const int hour = RoutineManager::localHour(clock->wallNow());
  RoutineConfig nextHour;
  nextHour.scheduledWindow = RoutineConfig::ScheduleWindow{true, (hour + 1) % 24, (hour + 2) % 24};
  EXPECT_EQ(options.environment.runConditions(nextHour, std::nullopt).state, AvailabilityState::outsideHours);

  clock->advance(1h);
  EXPECT_TRUE(options.environment.runConditions(nextHour, std::nullopt).allowed);
  clock->advance(1h);
  EXPECT_EQ(options.environment.runConditions(nextHour, std::nullopt).state, AvailabilityState::outsideHours);
}

}  // namespace
}  // namespace tolvane
