/*
 * Checks the closed key set, then follows reports from a bound context through clamping into a
 * collector whose whole map is compared at the end.
 */
#include "app/Security/phase_telemetry.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace phase_telemetry_test {

TEST(PhaseTelemetryTest, HasTheThirtyTwoKeys) {
  EXPECT_EQ(PhaseTelemetry::allowedKeys().size(), 32u);
  EXPECT_TRUE(PhaseTelemetry::isAllowed("authorization_shared_refresh"));
  EXPECT_FALSE(PhaseTelemetry::isAllowed("authorization_total_ms"));
}

TEST(PhaseTelemetryTest, RecordsIntoTheBoundSinkClampedAndDropsOtherKeys) {
  PhaseTimingCollector collector;
  // The collector is declared before the context because the bound sink records into it and must
  // not outlive it.
  const exec::TaskContext bound = exec::TaskContext().with(collector.sink());
  PhaseTelemetry::record(bound, "authorization_fetch_ms", -5);
  PhaseTelemetry::record(bound, "authorization_verify_ms", 86'400'001);
  PhaseTelemetry::record(bound, "authorization_parse_ms", 7);
  PhaseTelemetry::record(bound, "authorization_parse_ms", 8);  // the later value stays
  PhaseTelemetry::record(bound, "not_a_key", 1);
  PhaseTelemetry::record(exec::TaskContext(), "authorization_cache_hit", 1);  // no sink: dropped
  // Five reports reach the bound context but three entries remain: -5 is raised to 0, 86,400,001
  // is cut to 86,400,000, and the unknown key leaves no entry.
  const std::map<std::string, std::int64_t> expected = {
      {"authorization_fetch_ms", 0}, {"authorization_parse_ms", 8}, {"authorization_verify_ms", 86'400'000}};
  EXPECT_EQ(collector.values(), expected);
}

}  // namespace phase_telemetry_test
}  // namespace tolvane
