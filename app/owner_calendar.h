// The owner's calendar: the civil date and hour of an instant in a time zone
// (the Gregorian calendar), and day arithmetic that follows the zone's
// daylight-saving changes. Daily records are keyed and tariffs priced by it.
// The app uses the system's zone; tests name a zone so that midnight and the
// clock changes fall where the test says.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exec/time_point.h"

namespace tolvane {

class OwnerCalendar {
 public:
  struct Parts {
    int year = 0;
    int month = 0;    // 1 = January
    int day = 0;      // of the month
    int hour = 0;     // 0..23
    int weekday = 0;  // 1 = Sunday .. 7 = Saturday
  };

  // The system's time zone (TZ, else /etc/localtime).
  static std::shared_ptr<const OwnerCalendar> current();
  // A named IANA zone ("Europe/Berlin"); none for a name the zone data lacks.
  static std::shared_ptr<const OwnerCalendar> inZone(std::string_view zone);

  ~OwnerCalendar();

  // None when the instant is outside what the calendar can express.
  std::optional<Parts> parts(exec::WallTime at) const;
  // `at` moved by whole days on the calendar: the same wall-clock time, so a
  // day across a clock change is 23 or 25 hours long.
  std::optional<exec::WallTime> addingDays(exec::WallTime at, int days) const;
  // "yyyy-MM-dd" of the day that holds `at`; keys sort as text in date order.
  std::optional<std::string> dayKey(exec::WallTime at) const;
  const std::string& zone() const { return zone_; }

 private:
  struct Engine;
  // Takes ownership of an ICU time zone.
  static std::shared_ptr<const OwnerCalendar> adopt(void* adoptedZone, std::string name);
  OwnerCalendar(std::unique_ptr<Engine> engine, std::string zone);

  mutable std::mutex mutex_;  // the calendar engine keeps its time as mutable state
  std::unique_ptr<Engine> engine_;
  std::string zone_;
};

}  // namespace tolvane
