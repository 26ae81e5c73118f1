// A point in time as seconds since 2001-01-01 00:00:00 UTC, the form in which
// the app stores instants of its own records (settings, history, session).
#pragma once

#include <chrono>
#include <compare>

namespace tolvane {

struct Instant {
  // Seconds from 1970-01-01 to 2001-01-01.
  static constexpr double kReferenceUnixSeconds = 978307200.0;

  double secondsSinceReferenceDate = 0;

  static Instant fromUnixSeconds(double seconds) { return {seconds - kReferenceUnixSeconds}; }
  static Instant fromUnixMilliseconds(double milliseconds) { return fromUnixSeconds(milliseconds / 1000.0); }
  static Instant fromWallTime(std::chrono::system_clock::time_point time) {
    return fromUnixSeconds(std::chrono::duration<double>(time.time_since_epoch()).count());
  }

  double unixSeconds() const { return secondsSinceReferenceDate + kReferenceUnixSeconds; }
  Instant advancedBy(std::chrono::duration<double> span) const { return {secondsSinceReferenceDate + span.count()}; }
  std::chrono::duration<double> since(Instant earlier) const {
    return std::chrono::duration<double>(secondsSinceReferenceDate - earlier.secondsSinceReferenceDate);
  }

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

}  // namespace tolvane
