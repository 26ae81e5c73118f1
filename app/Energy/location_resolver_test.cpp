/*
 * Checks the resolver's results and error texts, with a fake GeoClue2 service on a private bus
 * taking the place of the real one. The fixture registers the fake's manager, client and location
 * objects, all backed by one FakeGeoClue whose mode decides how Start behaves. Tests set the mode,
 * drive the resolver's coroutines on an io_context, and compare outcomes as text. Tests that need
 * the private bus are skipped when it can't start.
 */
#include "app/Energy/location_resolver.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <string>

#include "test-support/dbus/private_bus.h"

namespace tolvane {
namespace {

// A GeoClue2 stand-in: one client whose Start either reports a location,
// refuses access, or stays silent.
struct FakeGeoClue {
  // Silent accepts Start but sends no signal, so the source has to run into its deadline.
  enum class Mode { grant, deny, silent } mode = Mode::grant;
  std::string desktopId;
  std::uint32_t accuracy = 0;
  double latitude = 52.37, longitude = 4.89;

  static int getClient(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/GeoClue2/Client/1");
  }
  // The reply goes out before the signal, so the location arrives after Start has been answered.
  // The check for an empty id makes the lookup fail if the source starts the client before it sets
  // DesktopId.
  static int start(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeGeoClue*>(userdata);
    if (self->mode == Mode::deny) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "denied");
    if (self->desktopId.empty()) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "no desktop id");
    const int r = sd_bus_reply_method_return(m, "");
    if (self->mode == Mode::grant) {
      // The signal carries the old path and then the new one; "/" stands for no earlier location,
      // and the second path is the object that kLocation serves.
      sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/GeoClue2/Client/1",
                         "org.freedesktop.GeoClue2.Client", "LocationUpdated", "oo", "/",
                         "/org/freedesktop/GeoClue2/Location/1");
    }
    return r;
  }
  static int stop(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
  static int setDesktopId(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
                          sd_bus_error*) {
    // The text belongs to the message, so it is copied into the string and not kept as a pointer.
    const char* text = nullptr;
    const int r = sd_bus_message_read(value, "s", &text);
    // With an offset in the table, sd-bus passes the field itself.
    if (r >= 0) *static_cast<std::string*>(userdata) = text;
    return r;
  }
};

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetClient", "", "o", FakeGeoClue::getClient, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
// The methods get the whole FakeGeoClue, while each property gets the field at its offset.
// RequestedAccuracyLevel has no getter or setter, so sd-bus reads and writes the field directly,
// and its C++ type must match the signature: "u" needs a 32-bit unsigned integer.
const sd_bus_vtable kClient[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Start", "", "", FakeGeoClue::start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", FakeGeoClue::stop, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_WRITABLE_PROPERTY("DesktopId", "s", nullptr, FakeGeoClue::setDesktopId, offsetof(FakeGeoClue, desktopId), 0),
    SD_BUS_WRITABLE_PROPERTY("RequestedAccuracyLevel", "u", nullptr, nullptr, offsetof(FakeGeoClue, accuracy), 0),
    SD_BUS_SIGNAL("LocationUpdated", "oo", 0),
    SD_BUS_VTABLE_END};
// With no getter, sd-bus sends the doubles straight from the fields, so a test sees the values
// FakeGeoClue holds at that moment.
const sd_bus_vtable kLocation[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Latitude", "d", nullptr, offsetof(FakeGeoClue, latitude), 0),
    SD_BUS_PROPERTY("Longitude", "d", nullptr, offsetof(FakeGeoClue, longitude), 0),
    SD_BUS_VTABLE_END};

// Runs one coroutine and returns its value or its LocationResolverError. Another type of exception
// is not caught here and leaves through run_for. The task must finish within the ten seconds
// allowed.
template <class T>
std::variant<T, LocationResolverError> runToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<std::variant<T, LocationResolverError>> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (!error) {
      out = std::move(value);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const LocationResolverError& e) {
      out = e;
    }
  });
  // A context that has run out of work stays stopped, so without the restart a second call on the
  // same one would return without running the task.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  return *out;
}

// Gives success a fixed text too, so one string comparison covers both outcomes.
std::string errorText(const std::variant<Coordinate, LocationResolverError>& result) {
  const auto* error = std::get_if<LocationResolverError>(&result);
  return error ? error->what() : "(a coordinate)";
}

// Needs no bus: the source is built but not asked, since neither postal code method calls it.
TEST(LocationResolverTest, PostalCodesAreNeverFoundWithoutAGeocoder) {
  asio::io_context io;
  LocationResolver resolver(io.get_executor(), std::make_shared<GeoClueLocationSource>(exec::systemClock()));
  EXPECT_EQ(errorText(runToEnd(io, resolver.coordinate("   "))),
            "Couldn't find \"   \". Check the postal code, or enter your rate manually below.");
  EXPECT_EQ(errorText(runToEnd(io, resolver.coordinate(" 1011 AB\n"))),
            "Couldn't find \"1011 AB\". Check the postal code, or enter your rate manually below.");
  // The outer optional tells whether the handler ran, the inner one holds the answer. Both checks
  // are needed to tell "no postal code" from "never finished".
  std::optional<std::optional<std::string>> code;
  asio::co_spawn(io, resolver.postalCode({52.37, 4.89}), [&](std::exception_ptr, std::optional<std::string> c) {
    code = c;
  });
  io.restart();
  io.run();
  ASSERT_TRUE(code);
  EXPECT_FALSE(*code);
}

class GeoClueLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.started()) GTEST_SKIP() << "no private bus: " << bus_.failure();
    // The objects are added before the name is requested, so a caller that finds the name also
    // finds the objects. The chain stops at the first step that fails and yields false.
    service_ = std::make_unique<testing::FakeBusService>(bus_.address(), [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/GeoClue2/Manager",
                                      "org.freedesktop.GeoClue2.Manager", kManager, &geoclue_) >= 0 &&
             sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/GeoClue2/Client/1",
                                      "org.freedesktop.GeoClue2.Client", kClient, &geoclue_) >= 0 &&
             sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/GeoClue2/Location/1",
                                      "org.freedesktop.GeoClue2.Location", kLocation, &geoclue_) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.GeoClue2", 0) >= 0;
    });
    ASSERT_TRUE(service_->ready());
  }
  std::shared_ptr<LocationSource> source() {
    // The half-second deadline keeps the silent case short; the default would outlast the ten
    // seconds that runToEnd allows.
    return std::make_shared<GeoClueLocationSource>(
        exec::systemClock(), dbus::BusTarget{dbus::BusKind::system, bus_.address()}, std::chrono::milliseconds(500));
  }

  // Members are destroyed in reverse order, so the service goes before the FakeGeoClue its tables
  // point to and before the bus it is connected to.
  testing::PrivateBus bus_;
  FakeGeoClue geoclue_;
  std::unique_ptr<testing::FakeBusService> service_;
  asio::io_context io_;
};

TEST_F(GeoClueLocationTest, Outcomes) {
  struct Case {
    FakeGeoClue::Mode mode;
    std::string expected;
  };
  const Case cases[] = {
      {FakeGeoClue::Mode::grant, "(a coordinate)"},
      {FakeGeoClue::Mode::deny, LocationResolverError::permissionDenied().what()},
      {FakeGeoClue::Mode::silent, LocationResolverError::unavailable().what()},
  };
  for (const Case& c : cases) {
    geoclue_.mode = c.mode;
    LocationResolver resolver(io_.get_executor(), source());
    const auto result = runToEnd(io_, resolver.currentCoordinate());
    EXPECT_EQ(errorText(result), c.expected);
    if (const auto* coordinate = std::get_if<Coordinate>(&result)) { EXPECT_EQ(*coordinate, (Coordinate{52.37, 4.89})); }
  }
  // The fake is shared by the three cases and not cleared between them, so these are the values
  // last written. For the same reason, the empty id check in Start can only fail a lookup while no
  // case has stored an id.
  EXPECT_EQ(geoclue_.desktopId, "io.tolvane.provider");
  EXPECT_EQ(geoclue_.accuracy, 4u);
}

TEST_F(GeoClueLocationTest, OverlappingCallFailsAtOnce) {
  LocationResolver resolver(io_.get_executor(), source());
  std::optional<std::variant<Coordinate, LocationResolverError>> first, second;
  // Makes a completion handler that writes to the given optional, which must outlive the run
  // because it is held by reference.
  const auto collect = [](auto& out) {
    return [&out](std::exception_ptr error, Coordinate value) {
      if (!error) {
        out = value;
        return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const LocationResolverError& e) {
        out = e;
      }
    };
  };
  // Both are started before the context runs. The first sets the pending flag and then waits for
  // the worker; the second finds the flag set and fails, without disturbing the first.
  asio::co_spawn(io_, resolver.currentCoordinate(), collect(first));
  asio::co_spawn(io_, resolver.currentCoordinate(), collect(second));
  io_.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(errorText(*first), "(a coordinate)");
  EXPECT_EQ(errorText(*second), LocationResolverError::unavailable().what());
}

// Nobody owns the GeoClue2 name on this bus, so the lookup fails at GetClient and doesn't get as
// far as the timed wait.
TEST(LocationResolverWithoutGeoClueTest, Unavailable) {
  testing::PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "no private bus: " << bus.failure();
  asio::io_context io;
  LocationResolver resolver(io.get_executor(), std::make_shared<GeoClueLocationSource>(
                                                   exec::systemClock(), dbus::BusTarget{dbus::BusKind::system, bus.address()}));
  EXPECT_EQ(errorText(runToEnd(io, resolver.currentCoordinate())), LocationResolverError::unavailable().what());
}

}  // namespace
}  // namespace tolvane
