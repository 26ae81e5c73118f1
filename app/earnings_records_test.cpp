/*
 * Checks equality and JSON conversion of the earnings and reliability records. Each round trip
 * starts from a filled record, and single members of the encoded object are then removed or given
 * a wrong type to show that decoding throws.
 */
#include "app/earnings_records.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace earnings_records_test {

using Seconds = std::chrono::duration<double>;

using json::Json;

// The text must be a valid decimal, because the parse result is dereferenced without a check.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// Values are given in field order. Both optionals start empty, so a test sets them itself when it
// needs them.
EarningsSummary summary() {
  return {dec("2.5"), dec("10"), dec("0.35"), dec("7.25"), dec("0"), std::nullopt, dec("123.45"),
          {{"p1", Instant{700000000}, dec("19.99"), "paid"}}, std::nullopt};
}

TEST(EarningsSummaryTest, EqualityIsByDecimalValue) {
  EarningsSummary a = summary(), b = summary();
  b.todayUSD = dec("2.50");
  EXPECT_EQ(a, b);
  b.payouts[0].amountUSD = dec("19.990");
  EXPECT_EQ(a, b);
  b.payouts[0].status = "pending";
  EXPECT_NE(a, b);
}

TEST(EarningsSummaryTest, RoundTripsWithExactAmounts) {
  EarningsSummary s = summary();
  s.payoutHoldReason = "Verify your payout account";
  s.paidJobsToday = 3;
  Json encoded = s.toJson();
  // Amounts are written as bare JSON numbers with their exact digits, and the date as a number
  // with a fraction part.
  EXPECT_EQ(json::dump(encoded["payouts"][0]), R"({"id":"p1","date":700000000.0,"amountUSD":19.99,"status":"paid"})");
  EarningsSummary back = EarningsSummary::fromJson(json::parse(json::dump(encoded)));
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.pendingUSD.toString(), "0.35");

  Json missing = encoded;
  missing.erase("payouts");
  EXPECT_THROW(EarningsSummary::fromJson(missing), json::JsonError);
  // A number inside quotes is not accepted as an amount, even when its text would parse.
  Json textAmount = encoded;
  textAmount["heldUSD"] = "0";
  EXPECT_THROW(EarningsSummary::fromJson(textAmount), json::JsonError);
}

TEST(DeviceReliabilitySnapshotTest, RoundTripAndEquality) {
  DeviceReliabilitySnapshot s{0.97, 1.0, 99, 12, false, true, std::nullopt, Instant{700000001.5}};
  Json encoded = s.toJson();
  EXPECT_FALSE(encoded.contains("checksNeeded"));
  EXPECT_EQ(DeviceReliabilitySnapshot::fromJson(encoded), s);
  DeviceReliabilitySnapshot later = s;
  later.fetchedAt = later.fetchedAt.advancedBy(Seconds(1));
  EXPECT_NE(later, s);
  // The field is an integer, so a fractional percentage must fail and not be cut to 99.
  encoded["uptime7dPct"] = 99.5;
  EXPECT_THROW(DeviceReliabilitySnapshot::fromJson(encoded), json::JsonError);
}

}  // namespace earnings_records_test
}  // namespace tolvane
