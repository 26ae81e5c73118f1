/*
 * Converts the earnings and reliability records to and from JSON. Each record has one generic
 * lambda naming its members, and both toJson() and fromJson() run that same lambda through
 * record_mapping, so the names read and the names written cannot drift apart. A member added to a
 * record travels only once it is listed in its lambda.
 */
#include "app/earnings_records.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;
namespace {
// The order of the calls is the order of the members in the written text, which the tests compare
// literally.
constexpr auto mapPayout = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("date", r.date);
  io.required("amountUSD", r.amountUSD);
  io.required("status", r.status);
};

constexpr auto mapSummary = [](auto& io, auto& r) {
  io.required("todayUSD", r.todayUSD);
  io.required("last7USD", r.last7USD);
  io.required("pendingUSD", r.pendingUSD);
  io.required("payableUSD", r.payableUSD);
  io.required("heldUSD", r.heldUSD);
  io.optional("payoutHoldReason", r.payoutHoldReason);
  io.required("lifetimeUSD", r.lifetimeUSD);
  // Nested rows go through PayoutRow's own conversion. An empty list is valid, but a missing one
  // makes decoding throw.
  io.required("payouts", r.payouts);
  io.optional("paidJobsToday", r.paidJobsToday);
};

constexpr auto mapReliability = [](auto& io, auto& r) {
  io.required("score", r.score);
  io.optional("integrity", r.integrity);
  io.required("uptime7dPct", r.uptime7dPct);
  io.required("goldenPasses", r.goldenPasses);
  io.required("payoutFrozen", r.payoutFrozen);
  // An absent optional stays empty when read and is left out when written, so "unknown" is not
  // confused with false or 0.
  io.optional("serverMeetsPayoutGate", r.serverMeetsPayoutGate);
  io.optional("checksNeeded", r.checksNeeded);
  io.required("fetchedAt", r.fetchedAt);
};
}  // namespace

Json PayoutRow::toJson() const { return record_mapping::encode(*this, mapPayout); }
PayoutRow PayoutRow::fromJson(const Json& o) { return record_mapping::decode<PayoutRow>(o, mapPayout); }

Json EarningsSummary::toJson() const { return record_mapping::encode(*this, mapSummary); }
EarningsSummary EarningsSummary::fromJson(const Json& o) {
  return record_mapping::decode<EarningsSummary>(o, mapSummary);
}

Json DeviceReliabilitySnapshot::toJson() const { return record_mapping::encode(*this, mapReliability); }
DeviceReliabilitySnapshot DeviceReliabilitySnapshot::fromJson(const Json& o) {
  return record_mapping::decode<DeviceReliabilitySnapshot>(o, mapReliability);
}

}  // namespace tolvane
