/*
 * Runs SessionIdle::read against a fake login service on a private bus, then passes the same
 * reading through LiveTelemetrySampler into RoutineManager::evaluate to check the verdict it leads
 * to. The tests steer one FakeLogind through its fields, and the bus tables answer from those
 * fields at the time of each request, so one running service can play several situations in turn.
 * A test has to hold the service returned by serveLogind for as long as it reads; a test that does
 * not call it sees a bus without logind. All ages are measured from the fixed now_, so expected
 * values are exact.
 */
#include "platform/dbus/session_idle.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <string>

#include "app/Capability/live_telemetry_sampler.h"
#include "app/routine_manager.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/dbus/private_bus.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A logind stand-in: one user, at most one session. The process asking is in
// the session when `callerInSession`; otherwise only the user's display
// session (when `displayId` is not empty) leads to it.
struct FakeLogind {
  bool callerInSession = true;
  std::string displayId = "c1";
  int idleHint = 0;
  std::uint64_t idleSinceHint = 0;  // microseconds since 1970

  static constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c1";
  static constexpr char kUserPath[] = "/org/freedesktop/login1/user/_1000";

  static int sessionByPid(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    if (!static_cast<FakeLogind*>(userdata)->callerInSession) {
      // sd_bus_error_set returns a negative errno, which sd-bus sends back as an error reply, so
      // the reader gets a failed call and not an empty path.
      return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "PID does not belong to any session");
    }
    return sd_bus_reply_method_return(message, "o", kSessionPath);
  }
  // The uid argument is ignored: whoever is asked about, the answer is the one user object.
  static int user(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "o", kUserPath);
  }
  static int display(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error*) {
    const auto* self = static_cast<FakeLogind*>(userdata);
    // An object path may not be empty on D-Bus, so "no display session" is the pair of an empty id
    // and "/".
    return sd_bus_message_append(reply, "(so)", self->displayId.c_str(), self->displayId.empty() ? "/" : kSessionPath);
  }
};

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", FakeLogind::sessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUser", "u", "o", FakeLogind::user, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kUser[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Display", "(so)", FakeLogind::display, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};
// With a null getter sd-bus reads the value straight from the userdata address plus the offset.
// The field types must therefore match the signatures: "b" is read as an int, which is why
// idleHint is not a bool, and "t" as a 64-bit unsigned integer.
const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IdleHint", "b", nullptr, offsetof(FakeLogind, idleHint), SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("IdleSinceHint", "t", nullptr, offsetof(FakeLogind, idleSinceHint),
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

class SessionIdleTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so machines that cannot start a bus
  // report a skip, not a failure.
  void SetUp() override {
    if (!bus_.started()) GTEST_SKIP() << "no private bus: " << bus_.failure();
  }
  std::unique_ptr<testing::FakeBusService> serveLogind() {
    auto service = std::make_unique<testing::FakeBusService>(bus_.address(), [this](sd_bus* bus) {
      // The objects are registered before the name is requested, so a client that can find the
      // name can also find every object. The first step that fails ends the chain and makes the
      // setup report false.
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      kManager, &logind_) >= 0 &&
             sd_bus_add_object_vtable(bus, nullptr, FakeLogind::kUserPath, "org.freedesktop.login1.User", kUser,
                                      &logind_) >= 0 &&
             sd_bus_add_object_vtable(bus, nullptr, FakeLogind::kSessionPath, "org.freedesktop.login1.Session",
                                      kSession, &logind_) >= 0 &&
             sd_bus_request_name(bus, SessionIdle::kLogindService, 0) >= 0;
    });
    EXPECT_TRUE(service->ready());
    return service;
  }
  // Also switches the hint on, so a test that wants the hint off must clear it after this call.
  // For now_ - 10min the stored value is 1,799,999,400,000,000.
  void idleSince(exec::WallTime since) {
    logind_.idleHint = 1;
    logind_.idleSinceHint =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count());
  }
  std::optional<double> idleSeconds() {
    const auto idle = SessionIdle::read(dbus::BusTarget{dbus::BusKind::system, bus_.address()}, now_);
    if (!idle) return std::nullopt;
    return idle->count();
  }
  // Campus mode at 22:00 on mains, with the sampler reading this bus.
  RunConditionVerdict campusVerdict() {
    LiveTelemetrySampler::HostProbes probes;
    const auto address = bus_.address();
    const auto now = now_;
    // The probe holds its own copies of the address and the time, and it calls the same read as
    // idleSeconds, so both helpers judge the same bus state.
    probes.userIdle = [address, now] { return SessionIdle::read(dbus::BusTarget{dbus::BusKind::system, address}, now); };
    LiveTelemetrySampler sampler(probes, std::make_shared<exec::VirtualClock>(now_));
    const LiveTelemetry telemetry = sampler.sample();
    RoutineConfig config;
    config.setCampusMode(true);
    return RoutineManager::evaluate(config, &telemetry, [] { return false; }, [] { return 22; });
  }

  testing::PrivateBus bus_;
  FakeLogind logind_;
  const exec::WallTime now_ = exec::WallTime(std::chrono::seconds(1'800'000'000));
};

TEST_F(SessionIdleTest, AnIdleHintTenMinutesOldLetsCampusModeAdmitWork) {
  const auto logind = serveLogind();
  idleSince(now_ - 10min);
  // The -1 makes a missing reading fail the comparison instead of dereferencing an empty optional.
  EXPECT_DOUBLE_EQ(idleSeconds().value_or(-1), 600.0);
  EXPECT_EQ(campusVerdict(), RunConditionVerdict{});

  // Four minutes is under campus mode's five.
  idleSince(now_ - 4min);
  const auto verdict = campusVerdict();
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.state, AvailabilityState::highUserLoad);
  EXPECT_EQ(verdict.reason, "Waiting until you're not using this computer");
}

TEST_F(SessionIdleTest, WhichSessionAndWhatItSays) {
  const auto logind = serveLogind();
  // Where the caller has a session, displayId is empty, which shows the display session is not
  // needed then. The in-use row keeps a 90 s old timestamp but expects 0, so the hint outranks the
  // timestamp.
  const struct {
    const char* what;
    bool callerInSession;
    const char* displayId;
    int idleHint;
    std::chrono::seconds idleFor;  // negative: a hint from the future
    std::optional<double> expected;
  } cases[] = {
      {"the caller's session, idle", true, "", 1, 90s, 90.0},
      {"the caller's session, in use", true, "", 0, 90s, 0.0},
      {"outside any session: the user's display session", false, "c1", 1, 3600s, 3600.0},
      {"outside any session and no display session", false, "", 1, 3600s, std::nullopt},
      {"an idle hint later than now", true, "", 1, -30s, 0.0},
  };
  for (const auto& c : cases) {
    logind_.callerInSession = c.callerInSession;
    logind_.displayId = c.displayId;
    // idleSince sets the hint to 1, so the row's own hint has to be assigned afterwards. A
    // negative idleFor gives now_ + 30 s, and the expected idle time is 0, not -30.
    idleSince(now_ - c.idleFor);
    logind_.idleHint = c.idleHint;
    EXPECT_EQ(idleSeconds(), c.expected) << c.what;
  }
  // Idle, but since when is not said.
  logind_.callerInSession = true;
  logind_.idleHint = 1;
  // Taken literally, 0 would mean idle since 1970, or 1,800,000,000 seconds; the reading must be
  // unknown instead.
  logind_.idleSinceHint = 0;
  EXPECT_EQ(idleSeconds(), std::nullopt);
}

TEST_F(SessionIdleTest, WithoutLogindIdleIsUnknownAndIdleOnlyModeSaysSo) {
  // No service was started here, so nobody owns the login name on the bus and the read has nothing
  // to ask.
  EXPECT_EQ(idleSeconds(), std::nullopt);
  const auto verdict = campusVerdict();
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.reason, RoutineManager::kIdleUnknown);

  // Without idle-only mode an unknown idle time blocks nothing.
  LiveTelemetry telemetry;
  telemetry.userIdleKnown = false;
  RoutineConfig config;
  EXPECT_TRUE(RoutineManager::evaluate(config, &telemetry, [] { return false; }, [] { return 12; }).allowed);
}

}  // namespace
}  // namespace tolvane
