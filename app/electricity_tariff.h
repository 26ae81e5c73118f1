// The electricity tariff the app prices energy with, and the answer of the
// control plane's rate lookup. Stored and exchanged as plain JSON; instants
// are seconds since 2001-01-01.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instant.h"
#include "app/owner_calendar.h"
#include "platform/json/strict_json.h"

namespace tolvane {

enum class RateSource { utility, manual };

std::string_view wireName(RateSource source);
std::optional<RateSource> rateSourceFromWire(std::string_view text);

// Time-of-use schedule: period index by month (rows 0..11) and hour (0..23).
// Kept as read; callers check isWellFormed() before using it.
struct TariffSchedule {
  std::vector<std::vector<std::int64_t>> weekday;  // calendar weekdays 2..6
  std::vector<std::vector<std::int64_t>> weekend;  // calendar weekdays 1 and 7
  std::vector<double> periodRates;                 // USD per kWh of each period index

  bool isWellFormed() const;

  json::Json toJson() const;
  static TariffSchedule fromJson(const json::Json& object);
  friend bool operator==(const TariffSchedule&, const TariffSchedule&) = default;
};

// Lowest and highest period price of a time-of-use tariff.
struct RateRange {
  double low = 0;
  double high = 0;
  friend bool operator==(const RateRange&, const RateRange&) = default;
};

// The longest run of cheapest weekday hours of a month; it may wrap past
// midnight (startHour 22, endHour 6).
struct CheapestWindow {
  int startHour = 0;
  int endHour = 0;  // exclusive
  double usdPerKWh = 0;
  int savingsVsPeakPercent = 0;  // below the month's highest hourly price
  friend bool operator==(const CheapestWindow&, const CheapestWindow&) = default;
};

struct ElectricityTariff {
  RateSource source = RateSource::utility;
  std::string utilityName;
  std::string tariffName = "Residential";
  double averageUSDPerKWh = 0;
  std::optional<TariffSchedule> schedule;
  std::optional<Instant> fetchedAt;

  // The price at a moment: the period of the moment's month, hour and day
  // of the week in `calendar`; the average without a well-formed schedule.
  double rateUSDPerKWh(exec::WallTime at, const OwnerCalendar& calendar) const;
  // None for a flat tariff (no well-formed schedule, or one distinct price).
  std::optional<RateRange> rateRange() const;
  // From the weekday table of `month` (1 = January; clamped to 1..12). None
  // for a flat month, or when no hour or every hour is among the cheapest.
  std::optional<CheapestWindow> cheapestWindow(int month) const;
  // The two-period tariff the owner enters by hand: peak hours from
  // `peakStartHour` up to `peakEndHour` (wrapping past midnight when the
  // start is later), on weekends too when asked; prices are not checked.
  static ElectricityTariff manualTimeOfUse(double peakUSDPerKWh, double offPeakUSDPerKWh, int peakStartHour,
                                           int peakEndHour, bool peakOnWeekends, Instant now);

  json::Json toJson() const;
  static ElectricityTariff fromJson(const json::Json& object);
  friend bool operator==(const ElectricityTariff&, const ElectricityTariff&) = default;
};

namespace RateLookupFailure {
// The sentence shown when a rate lookup fails, from the HTTP status (0 when
// the request never got one) and the server's error code when it sent one.
std::string_view message(int status, std::optional<std::string_view> serverCode);
}  // namespace RateLookupFailure

// Answer of a successful rate lookup.
struct RateLookupResponse {
  std::string source;
  ElectricityTariff suggested;
  std::vector<ElectricityTariff> alternatives;
  std::optional<bool> excludesFixedCharges;

  json::Json toJson() const;
  static RateLookupResponse fromJson(const json::Json& object);
  friend bool operator==(const RateLookupResponse&, const RateLookupResponse&) = default;
};

}  // namespace tolvane
