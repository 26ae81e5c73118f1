// What the fine-tune runner reads of a payload: the training and validation
// texts and the four training controls, at their edges.
#include "app/Runners/xpc_mlx_finetune_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/runner_error.h"

namespace tolvane {
namespace xpc_mlx_finetune_runner_test {

using Runner = XPCMLXFinetuneRunner;

std::string refusal(const json::Json& payload) {
  try {
    Runner::examples(payload);
  } catch (const RunnerError& error) {
    return error.detail();
  }
  return "";
}

json::Json numbered(int count) {
  json::Json texts = json::Json::array();
  for (int i = 0; i < count; ++i) texts.push_back("text " + std::to_string(i));
  return texts;
}

TEST(XPCMLXFinetuneRunnerTest, ExamplesAreCheckedAndAValidationSetIsHeldOutWhenNoneIsGiven) {
  EXPECT_EQ(refusal(json::Json::object()), "mlx_finetune requires 'examples' \u2014 an array of training text strings");
  EXPECT_EQ(refusal({{"examples", "one text"}}),
            "mlx_finetune requires 'examples' \u2014 an array of training text strings");
  EXPECT_EQ(refusal({{"examples", {"a", "b", "c", "", 7}}}), "mlx_finetune requires at least 4 non-empty 'examples' (got 3)");
  EXPECT_EQ(refusal({{"examples", numbered(4)}, {"validation_examples", {""}}}),
            "mlx_finetune requires at least one validation example");

  struct Split {
    int given;
    std::size_t training, validation;
  };
  for (const Split s : {Split{4, 3, 1}, Split{10, 7, 3}, Split{100, 79, 21}, Split{5119, 4095, 1024}}) {
    const Runner::Examples e = Runner::examples({{"examples", numbered(s.given)}});
    EXPECT_EQ(e.training.size(), s.training) << s.given;
    EXPECT_EQ(e.validation.size(), s.validation) << s.given;
    EXPECT_EQ(e.validation.back(), "text " + std::to_string(s.given - 1)) << "the held-out texts are the last ones";
  }
  // Spaces count as text; a "validation_examples" text (not an array) falls back to the hold-out.
  const Runner::Examples spaced = Runner::examples({{"examples", {" ", "b", "c", "d"}}, {"validation_examples", "x"}});
  EXPECT_EQ(spaced.training, (std::vector<std::string>{" ", "b", "c"}));
  const Runner::Examples given = Runner::examples({{"examples", numbered(4)}, {"validation_examples", {"", "v"}}});
  EXPECT_EQ(given.training.size(), 4u);
  EXPECT_EQ(given.validation, std::vector<std::string>{"v"});
}

TEST(XPCMLXFinetuneRunnerTest, ControlsAreReadDefaultedAndClamped) {
  struct Case {
    json::Json payload;
    Runner::Controls expected;
  };
  const Case cases[] = {
      {json::Json::object(), {60, 0.00001, 2, 4}},
      {{{"iterations", "5000"}}, {2000, 0.00001, 2, 4}},
      {{{"iterations", 3.9}}, {10, 0.00001, 2, 4}},
      {{{"iterations", "+25"}}, {25, 0.00001, 2, 4}},
      {{{"iterations", " 25"}}, {60, 0.00001, 2, 4}},
      {{{"iterations", "99999999999999999999"}}, {60, 0.00001, 2, 4}},
      {{{"iterations", 1e300}}, {60, 0.00001, 2, 4}},
      {{{"batch_size", 0}}, {60, 0.00001, 1, 4}},
      {{{"lora_layers", 64}}, {60, 0.00001, 2, 32}},
      {{{"learning_rate", 1}}, {60, 0.001, 2, 4}},
      {{{"learning_rate", "fast"}}, {60, 0.00001, 2, 4}},
      {{{"learning_rate", "nan"}}, {60, 0.001, 2, 4}},
      {{{"learning_rate", "-inf"}}, {60, 0.000001, 2, 4}},
      {{{"learning_rate", "0.0002"}}, {60, 0.0002, 2, 4}},
      {{{"batch_size", true}}, {60, 0.00001, 2, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(Runner::controls(c.payload), c.expected) << c.payload.dump();
}

}  // namespace xpc_mlx_finetune_runner_test
}  // namespace tolvane
