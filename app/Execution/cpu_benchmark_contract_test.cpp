/*
 * Checks the JSON text of the CPU benchmark response, its validation limits and its error
 * messages. Each validation row edits a fresh valid response, so a failure points to the one field
 * that row changed.
 */
#include "app/Execution/cpu_benchmark_contract.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace cpu_benchmark_contract_test {

using CPUBenchError = XPCCPUBenchContractError;

// 0.25 has an exact binary form, so it prints briefly and compares equal after a round trip.
XPCCPUBenchResponse validCpuBenchResponse() { return {"task-1", R"({"gflops":12.5})", 0.25}; }

TEST(XPCCPUBenchResponseTest, EncodesAndDecodesEveryKey) {
  XPCCPUBenchResponse response = validCpuBenchResponse();
  // The result travels as a string, not as a nested object, hence the escaped quotes.
  EXPECT_EQ(response.encode(), R"({"task_id":"task-1","inline_result_json":"{\"gflops\":12.5}","duration_seconds":0.25})");
  EXPECT_EQ(XPCCPUBenchResponse::fromJson(json::parse(response.encode())), response);
  // With duration_seconds missing, fromJson lets the JSON error through and does not turn it into
  // a contract case.
  EXPECT_THROW(XPCCPUBenchResponse::fromJson(json::parse(R"({"task_id":"t","inline_result_json":"x"})")),
               json::JsonError);
  response.durationSeconds = std::nan("");
  EXPECT_THROW(response.encode(), json::JsonError);
}

// The 4'096-byte limit is inclusive. A run of "r" is not JSON and still passes, so only the size
// of the result is checked here, not its form.
TEST(XPCCPUBenchResponseTest, ValidationAtItsBoundaries) {
  struct Row {
    const char* name;
    std::function<void(XPCCPUBenchResponse&)> change;
    bool valid;
  } rows[] = {
      {"minimal", [](auto&) {}, true},
      {"zero duration", [](auto& r) { r.durationSeconds = 0; }, true},
      {"result at 4096 bytes", [](auto& r) { r.inlineResultJSON.assign(4'096, 'r'); }, true},
      {"result at 4097 bytes", [](auto& r) { r.inlineResultJSON.assign(4'097, 'r'); }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"bad task id", [](auto& r) { r.taskID = "a b"; }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -0.5; }, false},
      {"infinite duration", [](auto& r) { r.durationSeconds = std::numeric_limits<double>::infinity(); }, false},
  };
  for (const auto& row : rows) {
    XPCCPUBenchResponse response = validCpuBenchResponse();
    row.change(response);
    EXPECT_EQ(testing::raisedCase<CPUBenchError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(CPUBenchError::malformedResponse))
        << row.name;
  }
}

TEST(XPCCPUBenchContractErrorTest, Messages) {
  // The texts follow the order of the enumerators.
  testing::expectErrorMessages<CPUBenchError>({
      "CPU benchmark XPC request is malformed",
      "CPU benchmark XPC request has an invalid task id",
      "CPU benchmark worker returned an invalid response",
  });
}

}  // namespace cpu_benchmark_contract_test
}  // namespace tolvane
