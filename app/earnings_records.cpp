#include "app/earnings_records.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;
using record_json::encodeDecimal;
using record_json::requireDecimal;

Json PayoutRow::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["date"] = record_json::encodeInstant(date);
  out["amountUSD"] = encodeDecimal(amountUSD);
  out["status"] = status;
  return out;
}

PayoutRow PayoutRow::fromJson(const Json& o) {
  PayoutRow out;
  out.id = json::requireString(o, "id");
  out.date = record_json::requireInstant(o, "date");
  out.amountUSD = requireDecimal(o, "amountUSD");
  out.status = json::requireString(o, "status");
  return out;
}

Json EarningsSummary::toJson() const {
  Json out = Json::object();
  out["todayUSD"] = encodeDecimal(todayUSD);
  out["last7USD"] = encodeDecimal(last7USD);
  out["pendingUSD"] = encodeDecimal(pendingUSD);
  out["payableUSD"] = encodeDecimal(payableUSD);
  out["heldUSD"] = encodeDecimal(heldUSD);
  record_json::putOptional(out, "payoutHoldReason", payoutHoldReason);
  out["lifetimeUSD"] = encodeDecimal(lifetimeUSD);
  out["payouts"] = record_json::encodeList(payouts);
  record_json::putOptional(out, "paidJobsToday", paidJobsToday);
  return out;
}

EarningsSummary EarningsSummary::fromJson(const Json& o) {
  json::asObject(o, "");
  EarningsSummary out;
  out.todayUSD = requireDecimal(o, "todayUSD");
  out.last7USD = requireDecimal(o, "last7USD");
  out.pendingUSD = requireDecimal(o, "pendingUSD");
  out.payableUSD = requireDecimal(o, "payableUSD");
  out.heldUSD = requireDecimal(o, "heldUSD");
  out.payoutHoldReason = json::optionalString(o, "payoutHoldReason");
  out.lifetimeUSD = requireDecimal(o, "lifetimeUSD");
  out.payouts = record_json::requireRecordList(o, "payouts", PayoutRow::fromJson);
  out.paidJobsToday = json::optionalInt<std::int64_t>(o, "paidJobsToday");
  return out;
}

Json DeviceReliabilitySnapshot::toJson() const {
  Json out = Json::object();
  out["score"] = score;
  record_json::putOptional(out, "integrity", integrity);
  out["uptime7dPct"] = uptime7dPct;
  out["goldenPasses"] = goldenPasses;
  out["payoutFrozen"] = payoutFrozen;
  record_json::putOptional(out, "serverMeetsPayoutGate", serverMeetsPayoutGate);
  record_json::putOptional(out, "checksNeeded", checksNeeded);
  out["fetchedAt"] = record_json::encodeInstant(fetchedAt);
  return out;
}

DeviceReliabilitySnapshot DeviceReliabilitySnapshot::fromJson(const Json& o) {
  json::asObject(o, "");
  DeviceReliabilitySnapshot out;
  out.score = json::requireDouble(o, "score");
  out.integrity = json::optionalDouble(o, "integrity");
  out.uptime7dPct = json::requireInt<std::int64_t>(o, "uptime7dPct");
  out.goldenPasses = json::requireInt<std::int64_t>(o, "goldenPasses");
  out.payoutFrozen = json::requireBool(o, "payoutFrozen");
  out.serverMeetsPayoutGate = json::optionalBool(o, "serverMeetsPayoutGate");
  out.checksNeeded = json::optionalInt<std::int64_t>(o, "checksNeeded");
  out.fetchedAt = record_json::requireInstant(o, "fetchedAt");
  return out;
}

}  // namespace tolvane
