// A connection to a D-Bus message bus through sd-bus. Every desktop service
// the app uses over D-Bus (notifications, logind, GeoClue) is optional: a bus
// that cannot be reached yields no connection, and callers fall back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sd_bus;

namespace tolvane::dbus {

enum class BusKind { session, system };

// Which bus to reach: the user's session bus or the system bus, or, when
// `address` is set, that bus (tests run private buses).
struct BusTarget {
  BusKind kind = BusKind::session;
  std::string address;
};

// No call waits longer for a peer.
inline constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;

class Bus {
 public:
  static std::optional<Bus> open(const BusTarget& target);

  sd_bus* get() const { return bus_.get(); }

 private:
  struct Unref {
    void operator()(sd_bus* bus) const;
  };
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  std::unique_ptr<sd_bus, Unref> bus_;
};

// Whether `name` has an owner on the bus or can be started by it.
bool nameAvailable(const Bus& bus, const char* name);

}  // namespace tolvane::dbus
