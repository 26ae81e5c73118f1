/*
 * Turns inline JSON payloads into image-filter requests and compares the resulting chain of
 * operations, or the error text, with a table of expected strings. Each row passes through
 * outcome(), which flattens a request into "name amount" pairs, so one string comparison covers
 * names, order, default amounts and refusals. The rows sit on the edges: missing or unusable ops,
 * the ends of amount ranges, eight against nine operations, and a nested payload against a
 * top-level list.
 */
#include "app/Runners/xpc_image_runners.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace xpc_image_runners_test {

// The steps sent ("name amount, ..."), or the failure's description.
std::string outcome(const std::string& inlineJSON, const std::string& id = "task-1") {
  return testing::requestOutcome<XPCImageFilterRunner, contracts::ContractError>(
      inlineJSON, id, [](const XPCImageFilterRequest& request) {
        std::string steps;
        for (const auto& op : request.operations) {
          if (!steps.empty()) steps += ", ";
          // The stream's default format drops trailing zeros, so an amount of 8.0 reads "8", where
          // std::to_string on a double would give "8.000000".
          std::ostringstream amount;
          amount << op.amount;
          steps += op.name + " " + amount.str();
        }
        return steps;
      });
}

TEST(XPCImageFilterRunnerTest, TheChainATaskAsksFor) {
  const std::string unsupported = "image-filter request contains an unsupported operation";
  std::string nine = R"({"ops":[)";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"op":"invert"})";
  // Cutting at the last comma drops the ninth element, because no element contains a comma itself.
  // This has to run before nine gets its closing brackets.
  std::string eight = nine.substr(0, nine.rfind(",")) + "]}";
  nine += "]}";
  // A number out of range is refused, not clamped: blur takes 50 but not 50.5. A string amount is
  // passed over instead, so blur with "3" gets its default of 8.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "auto_enhance 0"},
      {R"({"ops":[]})", "auto_enhance 0"},
      {R"({"ops":["blur"]})", "auto_enhance 0"},
      {R"({"ops":{"op":"blur"}})", "auto_enhance 0"},
      {R"({"ops":[{"op":"Blur"}]})", "blur 8"},
      {R"({"ops":[{"op":"MONO"}]})", "grayscale 0"},
      {R"({"ops":[{"op":"sepia"},{"op":"sharpen"},{"op":"brightness"},{"op":"contrast"},{"op":"saturation"}]})",
       "sepia 1, sharpen 0.5, brightness 0.1, contrast 1.1, saturation 1.2"},
      {R"({"ops":[{"op":"blur","amount":50}]})", "blur 50"},
      {R"({"ops":[{"op":"blur","amount":50.5}]})", unsupported},
      {R"({"ops":[{"op":"brightness","amount":-1}]})", "brightness -1"},
      {R"({"ops":[{"op":"brightness","amount":1}]})", "brightness 1"},
      {R"({"ops":[{"op":"brightness","amount":-1.01}]})", unsupported},
      {R"({"ops":[{"op":"invert","amount":1}]})", unsupported},
      {R"({"ops":[{"op":"invert","amount":false}]})", "invert 0"},
      {R"({"ops":[{"op":"sepia","amount":true}]})", "sepia 1"},
      {R"({"ops":[{"op":"blur","amount":"3"}]})", "blur 8"},
      {R"({"ops":[{"op":"vignette"}]})", unsupported},
      {R"({"ops":[{"amount":0}]})", unsupported},
      {eight, "invert 0, invert 0, invert 0, invert 0, invert 0, invert 0, invert 0, invert 0"},
      {nine, unsupported},
      {R"({"ops":[{"op":"invert"}],"payload":{"ops":[{"op":"blur"}]}})", "invert 0"},
      {R"({"payload":{"ops":[{"op":"blur","amount":2}]}})", "blur 2"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(input), expected) << input;
  // The operations are valid here, so only the task id can cause the failure.
  EXPECT_EQ(outcome(R"({"ops":[{"op":"invert"}]})", "bad id!"), "image-filter XPC request has an invalid task id");
}

}  // namespace xpc_image_runners_test
}  // namespace tolvane
