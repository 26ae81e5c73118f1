// Coordinates for the electricity-rate lookup: from a postal code the owner
// types, or from the machine's approximate location (GeoClue2 on the system
// bus, when present). There is no geocoder on this system, so postal codes
// are never found and no postal code is derived from a location; the owner
// then enters the rate by hand. Every failure is one of three errors whose
// texts are shown to the owner unchanged. Used on the main executor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/dbus/dbus_bus.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace boost::asio {
class thread_pool;
}

namespace tolvane {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

class LocationResolverError : public DomainError {
 public:
  enum class Kind { notFound, permissionDenied, unavailable };
  static constexpr const auto& kDomain = error_domain::kLocationResolver;
  static LocationResolverError notFound(const std::string& postalCode);
  static LocationResolverError permissionDenied();
  static LocationResolverError unavailable();
  Kind kind() const { return kind_; }

 private:
  LocationResolverError(Kind kind, const std::string& text)
      : DomainError(kDomain, static_cast<int>(kind), text), kind_(kind) {}
  Kind kind_;
};

// One blocking look-up of the machine's location, bounded by its own deadline.
class LocationSource {
 public:
  virtual ~LocationSource() = default;
  virtual std::variant<Coordinate, LocationResolverError::Kind> locate() = 0;
};

// GeoClue2: a client of the system's location service at city accuracy.
class GeoClueLocationSource final : public LocationSource {
 public:
  static constexpr std::chrono::seconds kDeadline{30};
  // `clock` times the deadline of each request.
  explicit GeoClueLocationSource(std::shared_ptr<const exec::Clock> clock,
                                 dbus::BusTarget target = {dbus::BusKind::system, {}},
                                 std::chrono::milliseconds deadline = kDeadline);
  std::variant<Coordinate, LocationResolverError::Kind> locate() override;

 private:
  dbus::BusTarget target_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<const exec::Clock> clock_;
};

class LocationResolver {
 public:
  LocationResolver(asio::any_io_executor mainExecutor, std::shared_ptr<LocationSource> source);
  ~LocationResolver();

  // Throws notFound: the code trimmed, or as typed when nothing is left.
  asio::awaitable<Coordinate> coordinate(std::string postalCode);
  // The machine's location; a second call while one is pending fails at once
  // with unavailable and the first keeps waiting.
  asio::awaitable<Coordinate> currentCoordinate();
  // Never throws; no geocoder answers none.
  asio::awaitable<std::optional<std::string>> postalCode(Coordinate coordinate);

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<LocationSource> source_;
  std::unique_ptr<asio::thread_pool> worker_;
  bool pending_ = false;
};

}  // namespace tolvane
