/*
 * Pins the mapping from reason texts to wire codes and the spelling of the codes themselves. The
 * first test sends each reason through classify and toWire, so a change in either shows up as a
 * wrong string.
 */
#include "app/provider_failure_code.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace provider_failure_code_test {

TEST(ProviderFailureCodeTest, Classify) {
  struct Case {
    std::string_view reason;
    std::string_view code;
  };
  // The near misses matter as much as the hits: a leading space, a capital P or a missing colon
  // after "policy_blocked" each give runner_error. "policy_blocked: invalid input" fits two rules
  // and fixes their order.
  const Case cases[] = {
      {"policy_blocked: device paused", "policy_blocked"},
      {"engine_busy: no slot", "capacity_busy"},
      {"warming: Preparing verified public model files…", "capacity_busy"},
      {"staged_unstarted: never began", "capacity_busy"},
      {"wall-clock cap: lease expired mid-run", "execution_timeout"},
      {"runner failed: wall-clock cap: 600s", "execution_timeout"},
      {"execution_timeout: worker", "execution_timeout"},
      {"Wall-Clock cap: x", "runner_error"},
      {"No runner for type: mlx_foo", "unsupported_runtime"},
      {"no runner for type: mlx_foo", "unsupported_runtime"},
      {"dispatch: NO RUNNER FOR TYPE x", "unsupported_runtime"},
      {"worker said Invalid Input: bad image", "input_rejected"},
      {"INVALID INPUT", "input_rejected"},
      {"input_rejected: mlx_vlm requires 'prompt' (string) in the payload", "runner_error"},
      {"provider_timeout: upload stalled", "runner_error"},
      {"result_rejected: task id mismatch", "runner_error"},
      {"policy_blocked: invalid input", "policy_blocked"},
      {"", "runner_error"},
      {" policy_blocked: device paused", "runner_error"},
      {"Policy_blocked: x", "runner_error"},
      {"policy_blocked", "runner_error"},
  };
  // The reason is printed in quotes, so a failing empty or space-led row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(toWire(classify(c.reason)), c.code) << '"' << c.reason << '"';
}

TEST(ProviderFailureCodeTest, WireTextsRoundTrip) {
  const std::string_view texts[] = {"policy_blocked", "capacity_busy", "transient_device", "execution_timeout",
                                    "runner_error", "unsupported_runtime", "input_rejected"};
  // The optional is dereferenced unchecked, so each text listed must be in the table.
  for (auto text : texts) EXPECT_EQ(toWire(*providerFailureCodeFromWire(text)), text);
  EXPECT_FALSE(providerFailureCodeFromWire("Runner_error"));
}

}  // namespace provider_failure_code_test
}  // namespace tolvane
