#include "app/device_state_engine_port.h"

#include "app/api_error.h"
#include "app/device_state_test_support.h"

namespace tolvane::testing {
namespace device_state_engine_port_test {

class DeviceStateEnginePortTest : public DeviceStateFixture {
 protected:
  DeviceStateEnginePort port() { return DeviceStateEnginePort(engine, controlPlane()); }
};

TEST_F(DeviceStateEnginePortTest, StartsStopsAndReadsTheEngine) {
  auto engine = port();
  run(engine.start("token-1", "account-1", 1));
  ASSERT_FALSE(links.empty());
  link()->callbacks.onConnectionChanged(true, std::nullopt);
  exec::testing::drain(io);
  ProviderEngineState state = run(engine.state());
  EXPECT_EQ(state.status, ConnectionStatus::connected);
  EXPECT_TRUE(state.capability);
  EXPECT_FALSE(state.authFailed);
  EXPECT_EQ(run(engine.deviceId()), std::optional<std::string>("device-1"));
  EXPECT_FALSE(run(engine.hasActiveTasks()));

  run(engine.setManualPaused(true));
  EXPECT_EQ(run(engine.state()).status, ConnectionStatus::paused);

  run(engine.disconnect(true, 0));
  EXPECT_NE(run(engine.state()).status, ConnectionStatus::disconnected) << "an older revision is ignored";
  run(engine.disconnect(true, 2));
  EXPECT_EQ(run(engine.state()).status, ConnectionStatus::disconnected);
}

TEST_F(DeviceStateEnginePortTest, TellsADeviceRemovalFromAnExpiredSession) {
  auto engine = port();
  struct Case {
    std::exception_ptr error;
    bool removed;
  } cases[] = {{std::make_exception_ptr(APIError::deviceRemoved()), true},
               {std::make_exception_ptr(APIError::httpError(401, "nope")), false}};
  std::int64_t revision = 1;
  for (const auto& c : cases) {
    enrolError = c.error;
    run(engine.start("token-1", "account-1", revision++));
    ProviderEngineState state = run(engine.state());
    EXPECT_TRUE(state.authFailed);
    EXPECT_EQ(state.deviceRemoved, c.removed);
  }
}

}  // namespace device_state_engine_port_test
}  // namespace tolvane::testing
