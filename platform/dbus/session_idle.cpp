/*
 * Works out how long the login session has been idle by asking logind in steps. It finds the
 * session of this process, or else the user's display session, then reads IdleHint and, only when
 * that is set, IdleSinceHint. All queries of one read share one bus connection. A step that gets
 * no usable answer ends in nullopt, so a result of zero means in use or only just idle, not
 * unknown.
 */
#include "platform/dbus/session_idle.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tolvane::SessionIdle {
namespace {

constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kUser[] = "org.freedesktop.login1.User";

// One reply at a time, freed on every path.
struct Reply {
  sd_bus_message* message = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Reply() {
    sd_bus_message_unref(message);
    sd_bus_error_free(&error);
  }
};

// Copies the path out, because the string belongs to the message and is gone once the Reply is
// destroyed. A wrong type or an empty message gives nullopt.
std::optional<std::string> objectPath(Reply& reply) {
  const char* path = nullptr;
  if (sd_bus_message_read(reply.message, "o", &path) <= 0 || path == nullptr) return std::nullopt;
  return std::string(path);
}

// logind answers with an error when the process belongs to no session; that becomes nullopt and
// lets the caller try the display session.
std::optional<std::string> sessionOfThisProcess(sd_bus* bus) {
  Reply reply;
  if (sd_bus_call_method(bus, SessionIdle::kLogindService, kManagerPath, kManager, "GetSessionByPID", &reply.error,
                         &reply.message, "u", static_cast<std::uint32_t>(::getpid())) < 0) {
    return std::nullopt;
  }
  return objectPath(reply);
}

// A process started outside any session (a user service, the headless
// provider) takes the user's display session, when there is one.
std::optional<std::string> displaySessionOfThisUser(sd_bus* bus) {
  std::optional<std::string> user;
  {
    // This reply is freed at the end of the block, and user keeps its own copy of the path for the
    // property query below.
    Reply reply;
    if (sd_bus_call_method(bus, SessionIdle::kLogindService, kManagerPath, kManager, "GetUser", &reply.error,
                           &reply.message, "u", static_cast<std::uint32_t>(::getuid())) < 0) {
      return std::nullopt;
    }
    user = objectPath(reply);
  }
  if (!user) return std::nullopt;
  Reply reply;
  if (sd_bus_get_property(bus, SessionIdle::kLogindService, user->c_str(), kUser, "Display", &reply.error,
                          &reply.message, "(so)") < 0) {
    return std::nullopt;
  }
  // Display is a pair of session id and object path. A user without a display session gets an
  // empty id and the path "/", so both are checked before the path is used.
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(reply.message, "(so)", &id, &path) <= 0 || id == nullptr || *id == '\0' ||
      path == nullptr || std::string_view(path) == "/") {
    return std::nullopt;
  }
  return std::string(path);
}

}  // namespace

std::optional<std::chrono::duration<double>> read(const dbus::BusTarget& target, exec::WallTime now) {
  const auto bus = dbus::Bus::open(target);
  if (!bus) return std::nullopt;
  std::optional<std::string> session = sessionOfThisProcess(bus->get());
  if (!session) session = displaySessionOfThisUser(bus->get());
  if (!session) return std::nullopt;

  // An int rather than a bool, because sd-bus writes a D-Bus boolean through an int pointer.
  int idle = 0;
  {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result =
        sd_bus_get_property_trivial(bus->get(), kLogindService, session->c_str(), kSession, "IdleHint", &error, 'b', &idle);
    sd_bus_error_free(&error);
    if (result < 0) return std::nullopt;
  }
  if (!idle) return std::chrono::duration<double>::zero();
  std::uint64_t sinceMicroseconds = 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_get_property_trivial(bus->get(), kLogindService, session->c_str(), kSession,
                                                 "IdleSinceHint", &error, 't', &sinceMicroseconds);
  sd_bus_error_free(&error);
  // Idle, but since when is not said: that is not a duration.
  if (result < 0 || sinceMicroseconds == 0 ||
      sinceMicroseconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  // The range check above ensures that the unsigned value fits the signed count used here.
  const exec::WallTime since{std::chrono::duration_cast<exec::WallTime::duration>(
      std::chrono::microseconds(static_cast<std::int64_t>(sinceMicroseconds)))};
  // The hint can lie at or after now, for example when the wall clock was set back. With a hint at
  // 1000 s, a now of 1090 s gives 90 seconds and a now of 995 s gives zero.
  if (since >= now) return std::chrono::duration<double>::zero();
  return std::chrono::duration<double>(now - since);
}

}  // namespace tolvane::SessionIdle
