#include "app/dev_coordinator.h"

#include <gtest/gtest.h>

#include "app/routine_manager.h"
#include "platform/exec/clock.h"

namespace tolvane {
namespace {

// The development switch assumes an encrypted disk and an idle owner, and
// nothing more: the owner's schedule still pauses the provider.
TEST(DevCoordinatorTest, TheOwnersScheduleHoldsAndABusyMachineIsAssumedIdle) {
  DevCoordinator dev;
  dev.apiBase = "https://127.0.0.1:1";
  dev.apiPort = 1;
  dev.routerURL = "wss://127.0.0.1:2/v1/providers/ws";
  dev.routerPort = 2;
  ProviderHostOptions options;
  dev.use(options);
  ASSERT_TRUE(options.environment.runConditions);

  const int hour = RoutineManager::localHour(exec::systemClock()->wallNow());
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

}  // namespace
}  // namespace tolvane
