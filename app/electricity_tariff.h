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

struct ElectricityTariff {
  RateSource source = RateSource::utility;
  std::string utilityName;
  std::string tariffName = "Residential";
  double averageUSDPerKWh = 0;
  std::optional<TariffSchedule> schedule;
  std::optional<Instant> fetchedAt;

  json::Json toJson() const;
  static ElectricityTariff fromJson(const json::Json& object);
  friend bool operator==(const ElectricityTariff&, const ElectricityTariff&) = default;
};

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
