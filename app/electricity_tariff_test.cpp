/*
 * Covers the tariff in three parts: reading and writing JSON, pricing from a schedule, and the
 * texts for failed lookups. The JSON tests build tables as JSON values, while the pricing tests
 * fill the structs directly through weekdayTariff() and cheapHours(). Many tests are tables of
 * cases whose name, text or status is printed on failure. Malformed schedules appear in both
 * halves, since decoding keeps them and pricing has to cope with them.
 */
#include "app/electricity_tariff.h"

#include <gtest/gtest.h>

#include "app/civil_time_test_support.h"

#include <algorithm>

namespace tolvane {
namespace electricity_tariff_test {

using json::Json;

// A 12 x 24 table holding `index` everywhere.
Json table(int index, std::size_t rows = 12, std::size_t hours = 24) {
  // The row and hour counts can be changed to make tables of the wrong shape, such as eleven
  // months or a day of 23 hours.
  Json out = Json::array();
  for (std::size_t r = 0; r < rows; ++r) out.push_back(Json(std::vector<int>(hours, index)));
  return out;
}

TEST(ElectricityTariffTest, AbsentMembersTakeTheirDefaults) {
  ElectricityTariff tariff = ElectricityTariff::fromJson(json::parse(R"({"average_usd_per_kwh":0.25})"));
  EXPECT_EQ(tariff.source, RateSource::utility);
  EXPECT_EQ(tariff.utilityName, "");
  EXPECT_EQ(tariff.tariffName, "Residential");
  EXPECT_EQ(tariff.averageUSDPerKWh, 0.25);
  EXPECT_FALSE(tariff.schedule);
  EXPECT_FALSE(tariff.fetchedAt);
  // Written back, the four plain members are always there and the rest left out.
  EXPECT_EQ(json::dump(tariff.toJson()),
            R"({"source":"utility","utility":"","tariff":"Residential","average_usd_per_kwh":0.25})");
  // An explicit null is read like a missing member, both for members with a default and for
  // optional ones.
  EXPECT_EQ(ElectricityTariff::fromJson(json::parse(
                R"({"average_usd_per_kwh":0.25,"source":null,"utility":null,"schedule":null,"fetched_at":null})")),
            tariff);
}

TEST(ElectricityTariffTest, RoundTripsEveryMember) {
  ElectricityTariff tariff;
  tariff.source = RateSource::manual;
  tariff.tariffName = "Manual time of use";
  tariff.averageUSDPerKWh = 0.31;
  // Weekday hours use period 1 and weekend hours period 0, so swapped tables would show up in the
  // comparison. Two prices are needed for index 1 to be valid.
  tariff.schedule = TariffSchedule::fromJson(json::parse(
      R"({"weekday":)" + json::dump(table(1)) + R"(,"weekend":)" + json::dump(table(0)) +
      R"(,"period_usd_per_kwh":[0.2,0.45]})"));
  // A half second is exact in binary, so the instant can be compared for equality after the trip
  // through text.
  tariff.fetchedAt = Instant{787708800.5};
  Json encoded = tariff.toJson();
  EXPECT_EQ(encoded["source"], "manual");
  EXPECT_EQ(encoded["fetched_at"], 787708800.5);
  EXPECT_EQ(encoded["schedule"]["period_usd_per_kwh"], Json::array({0.2, 0.45}));
  EXPECT_EQ(ElectricityTariff::fromJson(json::parse(json::dump(encoded))), tariff);
}

TEST(ElectricityTariffTest, UnreadableTariffs) {
  // Closes the schedule object as well, so the case using it only has to add the brace of the
  // tariff.
  const std::string rates = R"(,"period_usd_per_kwh":[0.2]})";
  // In order: no average, an average given as text, an unknown source, a schedule without its
  // price list, and a fractional period index. The last two show that an unreadable schedule fails
  // the whole tariff and is not dropped.
  for (const std::string& text : std::vector<std::string>{
           R"({"utility":"U"})",
           R"({"average_usd_per_kwh":"0.2"})",
           R"({"average_usd_per_kwh":0.2,"source":"solar"})",
           R"({"average_usd_per_kwh":0.2,"schedule":{"weekday":[],"weekend":[]}})",
           R"({"average_usd_per_kwh":0.2,"schedule":{"weekday":[[0.5]],"weekend":[])" + rates + "}",
       }) {
    EXPECT_THROW(ElectricityTariff::fromJson(json::parse(text)), json::JsonError) << text;
  }
}

TEST(TariffScheduleTest, WellFormedOnlyWithFullTablesAndKnownPeriods) {
  struct Case {
    std::string name;
    Json weekday;
    Json weekend;
    Json rates;
    bool wellFormed;
  };
  // After the complete case, each case breaks one rule: prices present, 12 rows, 24 hours, index
  // below the number of prices, index not negative. The faults are spread over both tables, so
  // checking only one of them would not pass.
  const std::vector<Case> cases = {
      {"complete", table(1), table(0), Json::array({0.1, 0.2}), true},
      {"no period rates", table(0), table(0), Json::array(), false},
      {"eleven months", table(0, 11), table(0), Json::array({0.1}), false},
      {"a short day", table(0), table(0, 12, 23), Json::array({0.1}), false},
      {"period index past the rates", table(2), table(0), Json::array({0.1, 0.2}), false},
      {"negative period index", table(0), table(-1), Json::array({0.1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json object = Json::object();
    object["weekday"] = c.weekday;
    object["weekend"] = c.weekend;
    object["period_usd_per_kwh"] = c.rates;
    // Decoding keeps a schedule that is not well formed; users check it.
    EXPECT_EQ(TariffSchedule::fromJson(object).isWellFormed(), c.wellFormed);
  }
}

TEST(RateLookupResponseTest, ReadsAndWritesItsMembers) {
  // The unknown member "extra" is ignored, and the suggested tariff needs nothing but its average.
  RateLookupResponse response = RateLookupResponse::fromJson(json::parse(
      R"({"source":"db","suggested":{"average_usd_per_kwh":0.2},"alternatives":[],"extra":1})"));
  EXPECT_EQ(response.source, "db");
  EXPECT_TRUE(response.alternatives.empty());
  EXPECT_FALSE(response.excludesFixedCharges);
  EXPECT_FALSE(response.toJson().contains("excludes_fixed_charges"));
  // A stated false has to survive the round trip as false and not turn into an absent value.
  response.excludesFixedCharges = false;
  EXPECT_EQ(RateLookupResponse::fromJson(response.toJson()), response);
  // In order: no suggested tariff, no source, an alternative without its average, and a flag given
  // as text. One bad alternative rejects the whole answer.
  for (const char* text : {R"({"source":"db","alternatives":[]})",
                           R"({"suggested":{"average_usd_per_kwh":0.2},"alternatives":[]})",
                           R"({"source":"db","suggested":{"average_usd_per_kwh":0.2},"alternatives":[{}]})",
                           R"({"source":"db","suggested":{"average_usd_per_kwh":0.2},"alternatives":[],)"
                           R"("excludes_fixed_charges":"yes"})"}) {
    EXPECT_THROW(RateLookupResponse::fromJson(json::parse(text)), json::JsonError) << text;
  }
}

// ---- Pricing.

using Table = std::vector<std::vector<std::int64_t>>;

using testing::utc;

// Weekday hours priced from `prices` (one period per distinct price), weekend all period 0.
ElectricityTariff weekdayTariff(const std::vector<double>& hourly, double average = 0.25) {
  // Periods are numbered in the order in which their prices first appear from hour 0. For
  // cheapHours({4}) the dear price is therefore period 0 and the cheap one period 1, which tests
  // that edit the indexes rely on.
  TariffSchedule schedule;
  std::vector<std::int64_t> row;
  for (double price : hourly) {
    // Prices are matched by exact equality, so 0.1 and 0.1005 become separate periods.
    auto at = std::find(schedule.periodRates.begin(), schedule.periodRates.end(), price);
    if (at == schedule.periodRates.end()) {
      schedule.periodRates.push_back(price);
      // push_back may move the storage, so the iterator is taken again before it is used to
      // compute the index.
      at = schedule.periodRates.end() - 1;
    }
    row.push_back(at - schedule.periodRates.begin());
  }
  schedule.weekday = Table(12, row);
  // Period 0 exists only if at least one hourly price was given; the callers pass 24.
  schedule.weekend = Table(12, std::vector<std::int64_t>(24, 0));
  ElectricityTariff tariff;
  tariff.averageUSDPerKWh = average;
  tariff.schedule = schedule;
  return tariff;
}

std::vector<double> cheapHours(std::initializer_list<int> hours, double cheap = 0.10, double dear = 0.30) {
  std::vector<double> out(24, dear);
  for (int h : hours) out[static_cast<std::size_t>(h)] = cheap;
  return out;
}

TEST(ElectricityTariffPricingTest, RateFollowsMonthHourAndDayOfTheWeekInTheOwnersZone) {
  const auto berlin = OwnerCalendar::inZone("Europe/Berlin");
  // Stops the test here if the zone cannot be loaded, because the calendar is dereferenced below.
  ASSERT_TRUE(berlin);
  // July weekdays: period 1 from 17:00 to 20:00 local; weekends period 2; other months period 0.
  TariffSchedule schedule;
  schedule.periodRates = {0.20, 0.45, 0.15};
  schedule.weekday = Table(12, std::vector<std::int64_t>(24, 0));
  schedule.weekend = Table(12, std::vector<std::int64_t>(24, 0));
  // Row 6 is July, since rows count from 0. The end is exclusive, so local 20:00 is already
  // off-peak.
  for (int h = 17; h < 20; ++h) schedule.weekday[6][static_cast<std::size_t>(h)] = 1;
  schedule.weekend[6] = std::vector<std::int64_t>(24, 2);
  ElectricityTariff tariff;
  tariff.averageUSDPerKWh = 0.25;
  tariff.schedule = schedule;

  struct Case {
    const char* name;
    exec::WallTime at;
    double rate;
  };
  // The three prices differ from each other and from the average of 0.25, so a wrong period or an
  // unwanted fallback shows in the result. Times are given in UTC: 15:00 is 17:00 in Berlin in
  // July, the first peak hour.
  const Case cases[] = {
      // 2026-07-15 is a Wednesday; Berlin is UTC+2 in summer.
      {"weekday peak starts at local 17:00", utc(2026, 7, 15, 15), 0.45},
      {"the minute before is off-peak", utc(2026, 7, 15, 14, 59), 0.20},
      {"the peak ends at local 20:00", utc(2026, 7, 15, 18), 0.20},
      {"Saturday uses the weekend table", utc(2026, 7, 18, 15), 0.15},
      {"Sunday uses the weekend table", utc(2026, 7, 19, 15), 0.15},
      {"Friday uses the weekday table", utc(2026, 7, 17, 15), 0.45},
      // 2026-06-30 22:30 UTC is already July 1st (a Wednesday) in Berlin.
      {"month taken in the owner's zone", utc(2026, 6, 30, 22, 30), 0.20},
      {"another month", utc(2026, 8, 12, 15), 0.20},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(tariff.rateUSDPerKWh(c.at, *berlin), c.rate) << c.name;

  // A schedule that is not well formed prices everything at the average.
  ElectricityTariff broken = tariff;
  // Leaves April with 23 hours. The query is for July, yet it gets the average, because the
  // schedule is judged as a whole.
  broken.schedule->weekday[3].pop_back();
  EXPECT_DOUBLE_EQ(broken.rateUSDPerKWh(utc(2026, 7, 15, 15), *berlin), 0.25);
  EXPECT_FALSE(broken.rateRange());
  EXPECT_FALSE(broken.cheapestWindow(7));
  broken = tariff;
  // With three periods the valid indexes are 0 to 2, so 3 is the first one out of range. It sits
  // in January's weekend row, which a July weekday would not read.
  broken.schedule->weekend[0][0] = 3;  // equal to the number of periods
  EXPECT_DOUBLE_EQ(broken.rateUSDPerKWh(utc(2026, 7, 15, 15), *berlin), 0.25);
  ElectricityTariff flat;
  flat.averageUSDPerKWh = 0.17;
  EXPECT_DOUBLE_EQ(flat.rateUSDPerKWh(utc(2026, 7, 15, 15), *berlin), 0.17);
}

TEST(ElectricityTariffPricingTest, RateRangeSpansEveryPeriod) {
  ElectricityTariff tariff = weekdayTariff(cheapHours({0}));
  // The table still uses indexes 0 and 1, so two prices are needed to stay well formed. No range
  // is given because the prices are equal, not because the schedule is broken.
  tariff.schedule->periodRates = {0.2, 0.2};
  EXPECT_FALSE(tariff.rateRange());
  tariff.schedule->periodRates = {0.3, 0.1, 0.3};  // period 2 is used by no hour
  EXPECT_EQ(tariff.rateRange(), (RateRange{0.1, 0.3}));
  EXPECT_FALSE(ElectricityTariff{}.rateRange());
}

TEST(ElectricityTariffPricingTest, CheapestWindow) {
  struct Case {
    const char* name;
    std::vector<double> hourly;
    std::optional<CheapestWindow> window;
  };
  // Half the day costs 0.1 and half 0.1005. The prices differ, so the flat check passes, but the
  // limit of 0.101 takes in all 24 hours and no window remains.
  std::vector<double> tolerance(24, 0.1005);
  for (int h = 0; h < 12; ++h) tolerance[static_cast<std::size_t>(h)] = 0.1;
  std::vector<double> freeNights = cheapHours({1, 2}, 0.0, 0.2);
  // Hour 5 counts as cheap but is a run of one, shorter than the run of hours 1 and 2, so the
  // window stays at 1 to 3.
  freeNights[5] = 0.000009;  // within the floor of the tolerance
  freeNights[6] = 0.00002;   // outside it
  // Savings of 67 come from (0.30 - 0.10) / 0.30. For 0.4375 against 0.5 the result is exactly
  // 12.5 in binary, so that case really tests rounding a half, which gives 13. A lowest price of
  // zero saves 100 percent.
  const Case cases[] = {
      {"cheap from midnight to six", cheapHours({0, 1, 2, 3, 4, 5}), CheapestWindow{0, 6, 0.10, 67}},
      {"a run across midnight", cheapHours({22, 23, 0, 1, 2, 3, 4, 5}), CheapestWindow{22, 6, 0.10, 67}},
      {"of two equal runs the first", cheapHours({1, 2, 3, 10, 11, 12}), CheapestWindow{1, 4, 0.10, 67}},
      {"every hour within the tolerance", tolerance, std::nullopt},
      {"a flat day", std::vector<double>(24, 0.2), std::nullopt},
      {"savings half-way round up", cheapHours({3}, 0.4375, 0.5), CheapestWindow{3, 4, 0.4375, 13}},
      {"lowest price zero: tolerance 0.00001", freeNights, CheapestWindow{1, 3, 0.0, 100}},
  };
  // weekdayTariff() gives every month the same row, so the choice of month 6 does not matter here.
  for (const Case& c : cases) EXPECT_EQ(weekdayTariff(c.hourly).cheapestWindow(6), c.window) << c.name;

  // Only the month's row of the weekday table counts; months outside 1..12 clamp.
  ElectricityTariff tariff = weekdayTariff(cheapHours({4}));  // period 0 dear, period 1 cheap
  // Clears January first, so that its only cheap hour is the one set next and it can be told apart
  // from the other months.
  tariff.schedule->weekday[0] = std::vector<std::int64_t>(24, 0);
  tariff.schedule->weekday[0][7] = 1;   // January: cheap at 7 only
  tariff.schedule->weekday[11][20] = 1;  // December: cheap at 4 and 20
  // Month 0 is clamped to January and gives the same window as month 1.
  EXPECT_EQ(tariff.cheapestWindow(0)->startHour, 7);
  EXPECT_EQ(tariff.cheapestWindow(1)->startHour, 7);
  // Month 13 is clamped to December, where hours 4 and 20 are separate runs of one hour; the
  // earlier one wins.
  EXPECT_EQ(tariff.cheapestWindow(13)->startHour, 4);
  EXPECT_EQ(tariff.cheapestWindow(12)->endHour, 5);
}

TEST(ElectricityTariffPricingTest, ManualTimeOfUse) {
  const Instant now{800000000};
  ElectricityTariff tariff = ElectricityTariff::manualTimeOfUse(0.40, 0.20, 16, 21, false, now);
  EXPECT_EQ(tariff.source, RateSource::manual);
  EXPECT_EQ(tariff.utilityName, "");
  EXPECT_EQ(tariff.tariffName, "Your rate (peak / off-peak)");
  EXPECT_EQ(tariff.fetchedAt, now);
  // Five peak hours on five weekdays make 25 of 168: 25 * 0.40 + 143 * 0.20 = 38.6.
  EXPECT_NEAR(tariff.averageUSDPerKWh, 38.6 / 168, 1e-12);
  // Asserted, because the lines below dereference the schedule.
  ASSERT_TRUE(tariff.schedule && tariff.schedule->isWellFormed());
  EXPECT_EQ(tariff.schedule->periodRates, (std::vector<double>{0.20, 0.40}));
  std::vector<std::int64_t> expected(24, 0);
  for (int h = 16; h < 21; ++h) expected[static_cast<std::size_t>(h)] = 1;
  EXPECT_EQ(tariff.schedule->weekday, Table(12, expected));
  EXPECT_EQ(tariff.schedule->weekend, Table(12, std::vector<std::int64_t>(24, 0)));
  // With weekends there are 35 peak hours: (35 * 0.40 + 133 * 0.20) / 168 = 40.6 / 168.
  EXPECT_NEAR(ElectricityTariff::manualTimeOfUse(0.40, 0.20, 16, 21, true, now).averageUSDPerKWh, 0.2416666666666,
              1e-12);

  // Lists the hours marked as peak in January's weekday row; the builder gives all months the same
  // row.
  const auto peakHours = [&](int start, int end) {
    std::vector<int> out;
    const auto row = ElectricityTariff::manualTimeOfUse(0.4, 0.2, start, end, false, now).schedule->weekday[0];
    for (int h = 0; h < 24; ++h)
      if (row[static_cast<std::size_t>(h)] == 1) out.push_back(h);
    return out;
  };
  EXPECT_EQ(peakHours(22, 6), (std::vector<int>{0, 1, 2, 3, 4, 5, 22, 23}));
  EXPECT_EQ(peakHours(30, 24), (std::vector<int>{23}));  // start 30 is 23
  // An end of 0 lies before the start, so the peak wraps and covers 5 to 23, which is 19 hours.
  EXPECT_EQ(peakHours(5, -1), peakHours(5, 0));  // end -1 is 0: from 5 to midnight
  EXPECT_EQ(peakHours(5, -1).size(), 19u);
  EXPECT_EQ(peakHours(20, 30), (std::vector<int>{20, 21, 22, 23}));  // end 30 is 24
  // Equal hours mean no peak, not a whole day of it, so the average is the off-peak price even
  // with weekends included.
  EXPECT_TRUE(peakHours(9, 9).empty());
  EXPECT_NEAR(ElectricityTariff::manualTimeOfUse(0.4, 0.2, 9, 9, true, now).averageUSDPerKWh, 0.2, 1e-15);
}

TEST(RateLookupFailureTest, TextsByStatusThenCode) {
  const std::string_view signIn =
      "Sign in to look up your utility's rates. You can still enter your rate manually below.";
  // The dash is spelled as its UTF-8 bytes, so this also checks the encoding of the text returned.
  // The space after the last byte ends the hex escape.
  const std::string_view noTariff =
      "No published tariff on file for that area \xE2\x80\x94 the utility rate database doesn't cover everywhere. "
      "Enter your rate manually below.";
  const std::string_view unavailable = "Utility rate lookup isn't available right now. Enter your rate manually below.";
  const std::string_view location =
      "That location didn't resolve to a place we can look up. Check the postal code, or enter your rate manually "
      "below.";
  const std::string_view unreachable =
      "Couldn't reach the utility rate service. Try again in a moment, or enter your rate manually below.";
  const std::string_view other = "Rate lookup failed. Enter your rate manually below.";
  struct Case {
    int status;
    std::optional<std::string_view> code;
    std::string_view text;
  };
  // Pairs in which status and code disagree fix the order of the checks: 403 beats
  // "no_rates_found", which in turn beats 503. A known code also decides under an unrelated status
  // such as 200 or 418. The last case shows that a code merely contained in a longer text does not
  // match.
  const Case cases[] = {
      {401, std::nullopt, signIn},      {403, "no_rates_found", signIn},       {404, std::nullopt, noTariff},
      {503, "no_rates_found", noTariff}, {503, std::nullopt, unavailable},    {500, "rates_unavailable", unavailable},
      {400, std::nullopt, location},    {200, "invalid_coordinates", location}, {502, std::nullopt, unreachable},
      {504, std::nullopt, unreachable}, {418, "rate_lookup_failed", unreachable}, {500, std::nullopt, other},
      {0, std::nullopt, other},         {500, "error: no_rates_found", other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RateLookupFailure::message(c.status, c.code), c.text) << c.status << " " << c.code.value_or("-");
  }
}

}  // namespace electricity_tariff_test
}  // namespace tolvane
