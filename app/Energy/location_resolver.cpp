/*
 * Finds the machine's position over D-Bus and turns each outcome into a coordinate or one of three
 * errors with texts for the owner. A request goes from the resolver's coroutine to a one-thread
 * pool, where the location source blocks while it talks to a GeoClue2 client. The source reports
 * failure as a plain kind, and the coroutine throws the matching error once the pool has answered.
 * Postal code requests end in the resolver and don't reach the source.
 */
#include "app/Energy/location_resolver.h"

#include <systemd/sd-bus.h>

#include <boost/asio/thread_pool.hpp>
#include <cstring>

#include "app/bundle_identity.h"
#include "platform/exec/on_pool.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

LocationResolverError LocationResolverError::notFound(const std::string& postalCode) {
  return {Kind::notFound,
          "Couldn't find \"" + postalCode + "\". Check the postal code, or enter your rate manually below."};
}

LocationResolverError LocationResolverError::permissionDenied() {
  return {Kind::permissionDenied,
          "Location access is off for Tolvane. Type your postal code instead, or allow location for Tolvane in "
          "your desktop's privacy settings (GeoClue)."};
}

LocationResolverError LocationResolverError::unavailable() {
  return {Kind::unavailable, "Couldn't determine your location. Type your postal code instead."};
}

namespace {

constexpr const char* kGeoClue = "org.freedesktop.GeoClue2";
constexpr std::uint32_t kCityAccuracy = 4;

// Only an access-denied reply becomes permissionDenied; any other bus error, such as a service
// that isn't there, becomes unavailable.
LocationResolverError::Kind kindOf(const sd_bus_error& error) {
  return sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ? LocationResolverError::Kind::permissionDenied
                                                                   : LocationResolverError::Kind::unavailable;
}

// Carries the signal's result back to the loop in locate; an empty path means that no location has
// arrived yet.
struct Update {
  std::string locationPath;
};

// The paths point into the message, so the new one is copied. A message that can't be read leaves
// the path empty, and the wait goes on.
int onLocationUpdated(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const char *oldPath = nullptr, *newPath = nullptr;
  if (sd_bus_message_read(message, "oo", &oldPath, &newPath) >= 0 && newPath) {
    static_cast<Update*>(userdata)->locationPath = newPath;
  }
  return 0;
}

}  // namespace

GeoClueLocationSource::GeoClueLocationSource(std::shared_ptr<const exec::Clock> clock, dbus::BusTarget target,
                                             std::chrono::milliseconds deadline)
    : target_(std::move(target)), deadline_(deadline), clock_(std::move(clock)) {}

std::variant<Coordinate, LocationResolverError::Kind> GeoClueLocationSource::locate() {
  using Kind = LocationResolverError::Kind;
  const auto bus = dbus::Bus::open(target_);
  if (!bus) return Kind::unavailable;
  sd_bus* b = bus->get();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The argument is worked out before the body runs, so kindOf(error) reads the error's name
  // before it is freed here.
  const auto fail = [&](Kind kind) {
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return kind;
  };

  const char* path = nullptr;
  if (sd_bus_call_method(b, kGeoClue, "/org/freedesktop/GeoClue2/Manager", "org.freedesktop.GeoClue2.Manager",
                         "GetClient", &error, &reply, "") < 0) {
    return fail(kindOf(error));
  }
  if (sd_bus_message_read(reply, "o", &path) < 0) return fail(Kind::unavailable);
  // The path points into the reply, so it is copied before the reply is released. Unref returns
  // null, which keeps a later fail from releasing the reply twice.
  const std::string client = path;
  reply = sd_bus_message_unref(reply);

  if (sd_bus_set_property(b, kGeoClue, client.c_str(), "org.freedesktop.GeoClue2.Client", "DesktopId", &error, "s",
                          kAppBundleIdentifier) < 0 ||
      sd_bus_set_property(b, kGeoClue, client.c_str(), "org.freedesktop.GeoClue2.Client", "RequestedAccuracyLevel",
                          &error, "u", kCityAccuracy) < 0) {
    return fail(kindOf(error));
  }

  Update update;
  sd_bus_slot* slot = nullptr;
  // Subscribing before Start keeps a signal sent right after it from being missed. The slot holds
  // a pointer to update, so it must be released before update goes away.
  if (sd_bus_match_signal(b, &slot, kGeoClue, client.c_str(), "org.freedesktop.GeoClue2.Client", "LocationUpdated",
                          onLocationUpdated, &update) < 0) {
    return fail(Kind::unavailable);
  }
  const auto stop = [&] {
    sd_bus_call_method(b, kGeoClue, client.c_str(), "org.freedesktop.GeoClue2.Client", "Stop", nullptr, nullptr, "");
    sd_bus_slot_unref(slot);
  };
  if (sd_bus_call_method(b, kGeoClue, client.c_str(), "org.freedesktop.GeoClue2.Client", "Start", &error, nullptr,
                         "") < 0) {
    sd_bus_slot_unref(slot);
    return fail(kindOf(error));
  }

  // The deadline covers only the wait for the signal, not the bus calls above. With 30 s allowed
  // and 12 s gone, 18,000,000 microseconds are left.
  const auto deadline = clock_->monotonicNow() + deadline_;
  while (update.locationPath.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_->monotonicNow());
    if (left.count() <= 0) {
      stop();
      return fail(Kind::unavailable);
    }
    // A positive result means a message was handled, so the loop checks for a path again without
    // sleeping. Zero means nothing is queued, and the wait then lasts at most the time left.
    const int processed = sd_bus_process(b, nullptr);
    if (processed < 0) break;
    if (processed == 0) sd_bus_wait(b, static_cast<std::uint64_t>(left.count()));
  }
  Coordinate coordinate;
  // The empty check comes first because the loop can also end on a bus error, with no path to read
  // from.
  const bool read =
      !update.locationPath.empty() &&
      sd_bus_get_property_trivial(b, kGeoClue, update.locationPath.c_str(), "org.freedesktop.GeoClue2.Location",
                                  "Latitude", &error, 'd', &coordinate.latitude) >= 0 &&
      sd_bus_get_property_trivial(b, kGeoClue, update.locationPath.c_str(), "org.freedesktop.GeoClue2.Location",
                                  "Longitude", &error, 'd', &coordinate.longitude) >= 0;
  stop();
  if (!read) return fail(Kind::unavailable);
  sd_bus_error_free(&error);
  return coordinate;
}

LocationResolver::LocationResolver(asio::any_io_executor mainExecutor, std::shared_ptr<LocationSource> source)
    : executor_(std::move(mainExecutor)), source_(std::move(source)), worker_(std::make_unique<asio::thread_pool>(1)) {}

// Blocks until a lookup still running on the worker has returned.
LocationResolver::~LocationResolver() { worker_->join(); }

asio::awaitable<Coordinate> LocationResolver::coordinate(std::string postalCode) {
  const std::string trimmed = unicode::trimWhitespace(postalCode);
  if (trimmed.empty()) throw LocationResolverError::notFound(postalCode);
  // No geocoder here: no postal code can be turned into a place.
  throw LocationResolverError::notFound(trimmed);
  // Not reached, but it makes this function a coroutine, so the errors above are thrown when the
  // result is awaited and not at the call.
  co_return Coordinate{};
}

asio::awaitable<Coordinate> LocationResolver::currentCoordinate() {
  if (pending_) throw LocationResolverError::unavailable();
  pending_ = true;
  // The lambda holds its own reference to the source, which keeps it alive while the worker uses
  // it.
  auto locate = [source = source_] { return source->locate(); };
  asio::awaitable<std::variant<Coordinate, LocationResolverError::Kind>> located =
      exec::onPool(worker_->get_executor(), std::move(locate));
  const auto result = co_await std::move(located);
  // Cleared before any throw below, so a failed lookup doesn't block the next one.
  pending_ = false;
  if (const auto* coordinate = std::get_if<Coordinate>(&result)) co_return *coordinate;
  switch (std::get<LocationResolverError::Kind>(result)) {
    case LocationResolverError::Kind::permissionDenied: throw LocationResolverError::permissionDenied();
    default: throw LocationResolverError::unavailable();
  }
}

asio::awaitable<std::optional<std::string>> LocationResolver::postalCode(Coordinate) { co_return std::nullopt; }

}  // namespace tolvane
