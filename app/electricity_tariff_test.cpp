#include "app/electricity_tariff.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using json::Json;

// A 12 x 24 table holding `index` everywhere.
Json table(int index, std::size_t rows = 12, std::size_t hours = 24) {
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
  EXPECT_EQ(ElectricityTariff::fromJson(json::parse(
                R"({"average_usd_per_kwh":0.25,"source":null,"utility":null,"schedule":null,"fetched_at":null})")),
            tariff);
}

TEST(ElectricityTariffTest, RoundTripsEveryMember) {
  ElectricityTariff tariff;
  tariff.source = RateSource::manual;
  tariff.tariffName = "Manual time of use";
  tariff.averageUSDPerKWh = 0.31;
  tariff.schedule = TariffSchedule::fromJson(json::parse(
      R"({"weekday":)" + json::dump(table(1)) + R"(,"weekend":)" + json::dump(table(0)) +
      R"(,"period_usd_per_kwh":[0.2,0.45]})"));
  tariff.fetchedAt = Instant{787708800.5};
  Json encoded = tariff.toJson();
  EXPECT_EQ(encoded["source"], "manual");
  EXPECT_EQ(encoded["fetched_at"], 787708800.5);
  EXPECT_EQ(encoded["schedule"]["period_usd_per_kwh"], Json::array({0.2, 0.45}));
  EXPECT_EQ(ElectricityTariff::fromJson(json::parse(json::dump(encoded))), tariff);
}

TEST(ElectricityTariffTest, UnreadableTariffs) {
  const std::string rates = R"(,"period_usd_per_kwh":[0.2]})";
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
  RateLookupResponse response = RateLookupResponse::fromJson(json::parse(
      R"({"source":"db","suggested":{"average_usd_per_kwh":0.2},"alternatives":[],"extra":1})"));
  EXPECT_EQ(response.source, "db");
  EXPECT_TRUE(response.alternatives.empty());
  EXPECT_FALSE(response.excludesFixedCharges);
  EXPECT_FALSE(response.toJson().contains("excludes_fixed_charges"));
  response.excludesFixedCharges = false;
  EXPECT_EQ(RateLookupResponse::fromJson(response.toJson()), response);
  for (const char* text : {R"({"source":"db","alternatives":[]})",
                           R"({"suggested":{"average_usd_per_kwh":0.2},"alternatives":[]})",
                           R"({"source":"db","suggested":{"average_usd_per_kwh":0.2},"alternatives":[{}]})",
                           R"({"source":"db","suggested":{"average_usd_per_kwh":0.2},"alternatives":[],)"
                           R"("excludes_fixed_charges":"yes"})"}) {
    EXPECT_THROW(RateLookupResponse::fromJson(json::parse(text)), json::JsonError) << text;
  }
}

}  // namespace
}  // namespace tolvane
