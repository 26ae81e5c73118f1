/*
 * Checks the CPU benchmark from three sides: the document it reports for its fixed matrices, the
 * product itself against a plain triple loop, and the stop request. The first and last go through
 * execute; the middle one calls multiply directly, so it can pick another size and random values.
 */
#include "compute-service/BuiltinWorkers/cpu_bench_worker.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exec/cancellation_error.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

TEST(SystemCPUBenchWorkerTest, ReportsTheFixedProductsFigures) {
  const auto result = SystemCPUBenchWorker::execute(XPCCPUBenchRequest{"bench-1"});
  const auto document = json::parse(result.json);
  EXPECT_EQ(document.size(), 7u);
  EXPECT_EQ(document.at("task_id"), "bench-1");
  EXPECT_EQ(document.at("iterations"), 10);
  EXPECT_EQ(document.at("matrix_size"), 256);
  EXPECT_EQ(document.at("engine_used"), "cpu_bench");
  // Every row of B is the same, so the exact sum is 4,227,136; single precision may round.
  EXPECT_NEAR(document.at("checksum").get<double>(), 4'227'136.0, 64.0);
  const double seconds = document.at("duration_seconds").get<double>();
  // Exact, not near: one elapsed reading feeds both, so the number must come back from the JSON
  // text unchanged.
  EXPECT_EQ(seconds, result.durationSeconds);
  EXPECT_DOUBLE_EQ(document.at("ops_per_sec").get<double>(), 167'772'160.0 / std::max(seconds, 0.001));
  EXPECT_LE(result.json.size(), 4'096u);
}

TEST(SystemCPUBenchWorkerTest, MultiplyMatchesTheTextbookProduct) {
  // With 70, tiles cover 68 rows by 64 columns; the last 6 columns and 2 rows go through the
  // scalar edge loops.
  constexpr int n = 70;  // not a multiple of the block
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1, 1);
  // The 99s in c show up as a mismatch if a cell is skipped, or added to instead of overwritten.
  std::vector<float> a(n * n), b(n * n), c(n * n, 99.0f);
  for (auto& x : a) x = value(random);
  for (auto& x : b) x = value(random);
  SystemCPUBenchWorker::multiply(a.data(), b.data(), c.data(), n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double expected = 0;
      for (int k = 0; k < n; ++k) expected += static_cast<double>(a[i * n + k]) * b[k * n + j];
      ASSERT_NEAR(c[i * n + j], expected, 1e-4) << i << "," << j;
    }
}

TEST(SystemCPUBenchWorkerTest, ACancelledTaskEndsBeforeTheNextProduct) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(SystemCPUBenchWorker::execute(XPCCPUBenchRequest{"bench-2"}, stop.get_token()),
               exec::CancellationError);
}

}  // namespace
}  // namespace tolvane
