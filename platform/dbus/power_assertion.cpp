/*
 * Holds a logind sleep inhibitor for as long as at least one reference is out. The first acquire
 * asks logind for a descriptor and stores it, later ones only raise the count, and the release
 * that brings the count to zero closes it. The count and the descriptor change together under one
 * mutex.
 */
#include "platform/dbus/power_assertion.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

namespace tolvane {
namespace {

// logind's Inhibit: the returned descriptor holds the lock until it is closed.
posix::UniqueFd inhibit(const dbus::BusTarget& target, const std::string& reason) {
  // This connection closes on return; the lock survives because it is tied to the descriptor, not
  // to the connection.
  const auto bus = dbus::Bus::open(target);
  if (!bus) return {};
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Receives a close-on-exec duplicate, so a program started later does not inherit the lock and
  // keep it held.
  posix::UniqueFd held;
  int fd = -1;
  if (sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "idle:sleep", "Tolvane",
                         reason.c_str(), "block") >= 0 &&
      sd_bus_message_read(reply, "h", &fd) > 0) {
    // The message owns its descriptor; keep a copy of our own.
    held = posix::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return held;
}

}  // namespace

PowerAssertion& PowerAssertion::shared() {
  static PowerAssertion instance(dbus::BusTarget{dbus::BusKind::system, {}});
  return instance;
}

PowerAssertion::PowerAssertion(dbus::BusTarget target) : target_(std::move(target)) {}

void PowerAssertion::acquire(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (holdCount_++ > 0) return;
  inhibitor_ = inhibit(target_, reason);
  // Back to 0, so the next acquire tries logind again instead of counting on a lock that was never
  // taken.
  if (!inhibitor_) holdCount_ = 0;
}

void PowerAssertion::release() {
  std::lock_guard lock(mutex_);
  // Without this check an unmatched release would take the count below zero.
  if (holdCount_ == 0) return;
  if (--holdCount_ == 0) inhibitor_.reset();
}

void PowerAssertion::releaseAll() {
  std::lock_guard lock(mutex_);
  holdCount_ = 0;
  inhibitor_.reset();
}

int PowerAssertion::holdCount() const {
  std::lock_guard lock(mutex_);
  return holdCount_;
}

bool PowerAssertion::held() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(inhibitor_);
}

}  // namespace tolvane
