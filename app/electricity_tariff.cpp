/*
 * Prices energy from a tariff, builds a tariff from rates entered by hand, and words failed rate
 * lookups. A schedule is two tables of period indexes, by month and hour, plus the list of prices
 * they point into. Decoding accepts any table shape, so each pricing method first asks
 * isWellFormed() and otherwise falls back to the average or to no result; only after that check
 * may tables and prices be indexed directly. manualTimeOfUse() builds tables that pass the check
 * by construction.
 */
#include "app/electricity_tariff.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/record_json.h"

namespace tolvane {

using json::Json;

// Any value other than manual is written as "utility", so a new enumerator needs its own text here
// and in rateSourceFromWire().
std::string_view wireName(RateSource source) {
  return source == RateSource::manual ? "manual" : "utility";
}

// The match is exact, including case. An unknown word gives no value, which makes decoding the
// tariff fail.
std::optional<RateSource> rateSourceFromWire(std::string_view text) {
  if (text == "utility") return RateSource::utility;
  if (text == "manual") return RateSource::manual;
  return std::nullopt;
}

namespace {
using Table = std::vector<std::vector<std::int64_t>>;

// Requires 12 rows of 24 indexes, each in 0..periods-1. The negative test comes first because -1
// cast to unsigned would be a huge number. With two periods, index 1 fits and index 2 does not.
bool tableFits(const Table& table, std::size_t periods) {
  if (table.size() != 12) return false;
  for (const auto& row : table) {
    if (row.size() != 24) return false;
    for (std::int64_t index : row)
      if (index < 0 || static_cast<std::uint64_t>(index) >= periods) return false;
  }
  return true;
}

constexpr auto mapSchedule = [](auto& io, auto& r) {
  io.required("weekday", r.weekday);
  io.required("weekend", r.weekend);
  io.required("period_usd_per_kwh", r.periodRates);
};

constexpr auto mapTariff = [](auto& io, auto& r) {
  // A missing or null member takes the default given here, which repeats the field's initializer
  // in the struct; the two should be changed together. Members with a default are still always
  // written.
  io.withDefault("source", r.source, RateSource::utility, record_mapping::wireText(rateSourceFromWire, wireName));
  io.withDefault("utility", r.utilityName, std::string());
  io.withDefault("tariff", r.tariffName, std::string("Residential"));
  io.required("average_usd_per_kwh", r.averageUSDPerKWh);
  io.optional("schedule", r.schedule);
  io.optional("fetched_at", r.fetchedAt);
};

constexpr auto mapRateLookup = [](auto& io, auto& r) {
  io.required("source", r.source);
  io.required("suggested", r.suggested);
  io.required("alternatives", r.alternatives);
  io.optional("excludes_fixed_charges", r.excludesFixedCharges);
};
}  // namespace

bool TariffSchedule::isWellFormed() const {
  // One bad row in either table disqualifies the whole schedule, also for months and days that the
  // row does not concern.
  return !periodRates.empty() && tableFits(weekday, periodRates.size()) && tableFits(weekend, periodRates.size());
}

Json TariffSchedule::toJson() const { return record_mapping::encode(*this, mapSchedule); }
TariffSchedule TariffSchedule::fromJson(const Json& o) {
  return record_mapping::decode<TariffSchedule>(o, mapSchedule);
}

double ElectricityTariff::rateUSDPerKWh(exec::WallTime at, const OwnerCalendar& calendar) const {
  if (!schedule || !schedule->isWellFormed()) return averageUSDPerKWh;
  const auto parts = calendar.parts(at);
  if (!parts) return averageUSDPerKWh;
  // Calendar weekdays count from 1 for Sunday to 7 for Saturday.
  const bool weekend = parts->weekday == 1 || parts->weekday == 7;
  // Guards the table access below: month - 1 must be 0..11 and the hour 0..23.
  if (parts->month < 1 || parts->month > 12 || parts->hour < 0 || parts->hour > 23) return averageUSDPerKWh;
  const Table& table = weekend ? schedule->weekend : schedule->weekday;
  return schedule->periodRates[static_cast<std::size_t>(table[parts->month - 1][parts->hour])];
}

std::optional<RateRange> ElectricityTariff::rateRange() const {
  if (!schedule || !schedule->isWellFormed()) return std::nullopt;
  // Every period counts, also one that no hour uses.
  const std::set<double> distinct(schedule->periodRates.begin(), schedule->periodRates.end());
  // A well-formed schedule has at least one price, so the set is not empty and both ends can be
  // read. Equal prices collapse to one element, which makes both ends the same and the tariff
  // flat.
  if (!(*distinct.begin() < *distinct.rbegin())) return std::nullopt;
  return RateRange{*distinct.begin(), *distinct.rbegin()};
}

std::optional<CheapestWindow> ElectricityTariff::cheapestWindow(int month) const {
  if (!schedule || !schedule->isWellFormed()) return std::nullopt;
  // Month 0 reads January's row and month 13 December's.
  const auto& row = schedule->weekday[static_cast<std::size_t>(std::clamp(month - 1, 0, 11))];
  double prices[24];
  for (int h = 0; h < 24; ++h) prices[h] = schedule->periodRates[static_cast<std::size_t>(row[h])];
  const double lo = *std::min_element(prices, prices + 24);
  const double hi = *std::max_element(prices, prices + 24);
  if (!(lo < hi)) return std::nullopt;
  // Hours priced within one percent of the lowest count as cheapest: at 0.10 the limit is 0.101,
  // so 0.1005 still qualifies. The floor of 0.00001 keeps some tolerance when the lowest price is
  // zero or negative.
  const double tolerance = std::max(lo * 0.01, 0.00001);
  // Two turns of the clock, so that a run may wrap past midnight; of equally
  // long runs the first one found wins.
  int currentStart = 0, currentLength = 0, bestStart = 0, bestLength = 0;
  for (int i = 0; i < 48; ++i) {
    if (!(prices[i % 24] <= lo + tolerance)) {
      currentLength = 0;
      continue;
    }
    if (currentLength == 0) currentStart = i;
    ++currentLength;
    // With cheap hours 22 to 5, the first turn finds 0..5 with length 6. The run starting at 22
    // goes on into the second turn, passes it at length 7 and ends at 8. Runs beyond 24 are
    // ignored, since they would count hours twice.
    if (currentLength > bestLength && currentLength <= 24) {
      bestStart = currentStart;
      bestLength = currentLength;
    }
  }
  // A length of 24 means that every hour is within the tolerance, so there is no window to
  // recommend.
  if (bestLength < 1 || bestLength > 23) return std::nullopt;
  // A month whose dearest hour costs nothing or less has no meaningful saving.
  const int savings = hi > 0 ? static_cast<int>(std::round((hi - lo) / hi * 100)) : 0;
  // The end wraps as well: start 22 with length 8 gives 6, and a run of hours 20 to 23 ends at 0.
  // For prices 0.10 and 0.30 the saving is 66.7, rounded to 67.
  return CheapestWindow{bestStart % 24, (bestStart + bestLength) % 24, lo, savings};
}

ElectricityTariff ElectricityTariff::manualTimeOfUse(double peakUSDPerKWh, double offPeakUSDPerKWh, int peakStartHour,
                                                     int peakEndHour, bool peakOnWeekends, Instant now) {
  const int s = std::clamp(peakStartHour, 0, 23);
  // The end is exclusive, so 24 is allowed and means up to midnight.
  const int e = std::clamp(peakEndHour, 0, 24);
  std::vector<std::int64_t> weekdayRow(24, 0);
  int peakHours = 0;
  for (int h = 0; h < 24; ++h) {
    // The first half handles a peak within one day, the second one that wraps: 22 to 6 marks 22,
    // 23 and 0 to 5. Equal start and end satisfy neither, so there are no peak hours.
    const bool peak = (s < e && s <= h && h < e) || (s > e && (h >= s || h < e));
    weekdayRow[static_cast<std::size_t>(h)] = peak ? 1 : 0;
    peakHours += peak ? 1 : 0;
  }
  const std::vector<std::int64_t> weekendRow = peakOnWeekends ? weekdayRow : std::vector<std::int64_t>(24, 0);
  // Peak hours in a week of 168. From 16 to 21 there are 5 a day, so 25 without weekends and 35
  // with them. At 0.40 and 0.20 the average below is (25 * 0.40 + 143 * 0.20) / 168, about 0.23.
  const int weekPeakHours = 5 * peakHours + 2 * (peakOnWeekends ? peakHours : 0);
  ElectricityTariff tariff;
  tariff.source = RateSource::manual;
  tariff.tariffName = "Your rate (peak / off-peak)";
  tariff.averageUSDPerKWh = (weekPeakHours * peakUSDPerKWh + (168 - weekPeakHours) * offPeakUSDPerKWh) / 168;
  // The price order must match the row values above: index 0 is off-peak and index 1 is peak.
  tariff.schedule = TariffSchedule{Table(12, weekdayRow), Table(12, weekendRow), {offPeakUSDPerKWh, peakUSDPerKWh}};
  tariff.fetchedAt = now;
  return tariff;
}

namespace RateLookupFailure {
// The first matching line wins, and each line tests status and code together. So 403 asks for
// sign-in whatever the code says, and 503 with "no_rates_found" reports a missing tariff, not an
// outage.
std::string_view message(int status, std::optional<std::string_view> serverCode) {
  // Compares the whole code; an absent code matches nothing.
  const auto code = [&](std::string_view wanted) { return serverCode && *serverCode == wanted; };
  constexpr std::string_view noTariff =
      "No published tariff on file for that area \u2014 the utility rate database doesn't cover everywhere. Enter "
      "your rate manually below.";
  if (status == 401 || status == 403)
    return "Sign in to look up your utility's rates. You can still enter your rate manually below.";
  if (status == 404 || code("no_rates_found")) return noTariff;
  if (status == 503 || code("rates_unavailable"))
    return "Utility rate lookup isn't available right now. Enter your rate manually below.";
  if (status == 400 || code("invalid_coordinates"))
    return "That location didn't resolve to a place we can look up. Check the postal code, or enter your rate "
           "manually below.";
  if (status == 502 || status == 504 || code("rate_lookup_failed"))
    return "Couldn't reach the utility rate service. Try again in a moment, or enter your rate manually below.";
  // Reached for status 0 and for every status and code not listed above.
  return "Rate lookup failed. Enter your rate manually below.";
}
}  // namespace RateLookupFailure

Json ElectricityTariff::toJson() const { return record_mapping::encode(*this, mapTariff); }
ElectricityTariff ElectricityTariff::fromJson(const Json& o) {
  return record_mapping::decode<ElectricityTariff>(o, mapTariff);
}

Json RateLookupResponse::toJson() const { return record_mapping::encode(*this, mapRateLookup); }
RateLookupResponse RateLookupResponse::fromJson(const Json& o) {
  return record_mapping::decode<RateLookupResponse>(o, mapRateLookup);
}

}  // namespace tolvane
