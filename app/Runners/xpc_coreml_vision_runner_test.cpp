/*
 * Feeds parsed JSON payloads to the caption runner's static readers, with no service or
 * coordinator, and compares the prompt, token limit and temperature they yield with tables of
 * expected values.
 */
#include "app/Runners/xpc_coreml_vision_runner.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace xpc_coreml_vision_runner_test {

TEST(XPCCoreMLVisionRunnerTest, ThePromptAndControlsATaskAsksFor) {
  using R = XPCCoreMLVisionRunner;
  const std::string fallback = R::kDefaultPrompt;
  // The last row keeps its outer spaces: trimming decides only whether the default is used.
  const std::pair<std::string, std::string> prompts[] = {
      {R"({})", fallback},
      {R"({"prompt":"  \n\t "})", fallback},
      {R"({"prompt":7})", fallback},
      {R"({"prompt":" What is this? "})", " What is this? "},
  };
  for (const auto& [input, expected] : prompts) EXPECT_EQ(R::promptOf(json::parse(input)), expected) << input;

  // The string "64" is not parsed as a number, 99.9 loses its fraction, and -1e300 does not fit
  // std::int64_t, so the bounds must apply before the conversion.
  const std::pair<std::string, std::int64_t> tokens[] = {
      {R"({})", 128},
      {R"({"max_tokens":"64"})", 128},
      {R"({"max_tokens":4})", 16},
      {R"({"max_tokens":16})", 16},
      {R"({"max_tokens":512})", 512},
      {R"({"max_tokens":513})", 512},
      {R"({"max_tokens":99.9})", 99},
      {R"({"max_tokens":-1e300})", 16},
  };
  for (const auto& [input, expected] : tokens) EXPECT_EQ(R::maxTokensOf(json::parse(input)), expected) << input;

  // A JSON true is no number, so it gives 0.4 and not 1.0.
  const std::pair<std::string, double> temperatures[] = {
      {R"({})", 0.4},
      {R"({"temperature":true})", 0.4},
      {R"({"temperature":-1})", 0.0},
      {R"({"temperature":2.5})", 2.0},
      {R"({"temperature":0.9})", 0.9},
  };
  for (const auto& [input, expected] : temperatures)
    EXPECT_DOUBLE_EQ(R::temperatureOf(json::parse(input)), expected) << input;
}

}  // namespace xpc_coreml_vision_runner_test
}  // namespace tolvane
