#include "app/electricity_tariff.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

std::string_view wireName(RateSource source) {
  return source == RateSource::manual ? "manual" : "utility";
}

std::optional<RateSource> rateSourceFromWire(std::string_view text) {
  if (text == "utility") return RateSource::utility;
  if (text == "manual") return RateSource::manual;
  return std::nullopt;
}

namespace {

using Table = std::vector<std::vector<std::int64_t>>;

Table requireTable(const Json& object, std::string_view key) {
  return record_json::asList(json::required(object, key), key, [](const Json& row, const std::string& rowPath) {
    return record_json::asList(row, rowPath, [](const Json& entry, const std::string& entryPath) {
      return json::asInt<std::int64_t>(entry, entryPath);
    });
  });
}

bool tableFits(const Table& table, std::size_t periods) {
  if (table.size() != 12) return false;
  for (const auto& row : table) {
    if (row.size() != 24) return false;
    for (std::int64_t index : row)
      if (index < 0 || static_cast<std::uint64_t>(index) >= periods) return false;
  }
  return true;
}

}  // namespace

bool TariffSchedule::isWellFormed() const {
  return !periodRates.empty() && tableFits(weekday, periodRates.size()) && tableFits(weekend, periodRates.size());
}

Json TariffSchedule::toJson() const {
  Json out = Json::object();
  out["weekday"] = weekday;
  out["weekend"] = weekend;
  out["period_usd_per_kwh"] = periodRates;
  return out;
}

TariffSchedule TariffSchedule::fromJson(const Json& o) {
  json::asObject(o, "");
  TariffSchedule out;
  out.weekday = requireTable(o, "weekday");
  out.weekend = requireTable(o, "weekend");
  out.periodRates = record_json::asList(json::required(o, "period_usd_per_kwh"), "period_usd_per_kwh",
                                        [](const Json& v, const std::string& p) { return json::asDouble(v, p); });
  return out;
}

Json ElectricityTariff::toJson() const {
  Json out = Json::object();
  out["source"] = std::string(wireName(source));
  out["utility"] = utilityName;
  out["tariff"] = tariffName;
  out["average_usd_per_kwh"] = averageUSDPerKWh;
  if (schedule) out["schedule"] = schedule->toJson();
  if (fetchedAt) out["fetched_at"] = record_json::encodeInstant(*fetchedAt);
  return out;
}

ElectricityTariff ElectricityTariff::fromJson(const Json& o) {
  json::asObject(o, "");
  ElectricityTariff out;
  out.source = record_json::optionalEnum<RateSource>(o, "source", rateSourceFromWire).value_or(RateSource::utility);
  out.utilityName = json::optionalString(o, "utility").value_or("");
  out.tariffName = json::optionalString(o, "tariff").value_or("Residential");
  out.averageUSDPerKWh = json::requireDouble(o, "average_usd_per_kwh");
  out.schedule = record_json::optionalRecord(o, "schedule", TariffSchedule::fromJson);
  out.fetchedAt = record_json::optionalInstant(o, "fetched_at");
  return out;
}

Json RateLookupResponse::toJson() const {
  Json out = Json::object();
  out["source"] = source;
  out["suggested"] = suggested.toJson();
  out["alternatives"] = record_json::encodeList(alternatives);
  record_json::putOptional(out, "excludes_fixed_charges", excludesFixedCharges);
  return out;
}

RateLookupResponse RateLookupResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  RateLookupResponse out;
  out.source = json::requireString(o, "source");
  out.suggested = record_json::requireRecord(o, "suggested", ElectricityTariff::fromJson);
  out.alternatives = record_json::requireRecordList(o, "alternatives", ElectricityTariff::fromJson);
  out.excludesFixedCharges = json::optionalBool(o, "excludes_fixed_charges");
  return out;
}

}  // namespace tolvane
