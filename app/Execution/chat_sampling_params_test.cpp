/*
 * Checks the payload readers with tables of JSON texts and expected results, followed by single
 * cases that do not fit a table. The numeric tests pass a default of 512 tokens, a ceiling of 8192
 * and a temperature of 0.7, so an expected 512 or 0.7 in a row means that the field was absent or
 * ignored.
 */
#include "app/Execution/chat_sampling_params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvane::lm {
namespace chat_sampling_params_test {

TEST(GenerationParametersTest, LimitsAndDefaults) {
  struct Case {
    const char* payload;
    std::int64_t maxTokens;
    float temperature;
  };
  // The rows sit on and next to the limits: 16 and 15 around the floor, 8192 and 9000 around the
  // ceiling, 1.9999 and 2 around the highest temperature.
  const Case cases[] = {
      {R"({})", 512, 0.7f},
      {R"({"max_tokens": 100, "temperature": 0.2})", 100, 0.2f},
      {R"({"max_tokens": 9000})", 8192, 0.7f},        // the ceiling
      {R"({"max_tokens": 8192})", 8192, 0.7f},
      {R"({"max_tokens": 16})", 16, 0.7f},
      {R"({"max_tokens": 15})", 16, 0.7f},            // the floor
      {R"({"max_tokens": -5})", 16, 0.7f},
      {R"({"max_tokens": 40.9})", 40, 0.7f},          // integer value of a double
      {R"({"max_tokens": "100"})", 512, 0.7f},        // not a number: the default
      {R"({"max_tokens": true})", 16, 0.7f},          // true reads as 1
      {R"({"temperature": -1})", 512, 0.0f},
      {R"({"temperature": 2})", 512, 2.0f},
      {R"({"temperature": 1.9999})", 512, 1.9999f},
      {R"({"temperature": 7})", 512, 2.0f},
      {R"({"temperature": null})", 512, 0.7f},
  };
  for (const Case& c : cases) {
    const GenerationParameters p = generateParameters(nlohmann::json::parse(c.payload), 512, 8192, 0.7);
    EXPECT_EQ(p.maxTokens, c.maxTokens) << c.payload;
    // The default arrives as a double and is narrowed to float, so the comparison allows for
    // rounding.
    EXPECT_FLOAT_EQ(p.temperature, c.temperature) << c.payload;
  }
  // The floor of 16 wins over a smaller ceiling.
  EXPECT_EQ(generateParameters(nlohmann::json::object(), 512, 8, 0.7).maxTokens, 16);
}

TEST(GenerationParametersTest, OptionalFieldsAreClamped) {
  // An empty payload leaves the struct's own initial values, and the optionals stay unset rather
  // than becoming 0.
  const GenerationParameters none = generateParameters(nlohmann::json::object(), 512, 8192, 0.7);
  EXPECT_EQ(none.topP, 1.0f);
  EXPECT_EQ(none.topK, 0);
  EXPECT_FALSE(none.presencePenalty);
  EXPECT_FALSE(none.frequencyPenalty);
  EXPECT_FALSE(none.seed);
  const GenerationParameters p = generateParameters(
      nlohmann::json::parse(R"({"top_p": 1.5, "top_k": 5000, "presence_penalty": -3, "frequency_penalty": 0.5,
                               "seed": -1})"),
      512, 8192, 0.7);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 1000);
  EXPECT_EQ(p.presencePenalty, -2.0f);
  EXPECT_EQ(p.frequencyPenalty, 0.5f);
  EXPECT_EQ(p.seed, UINT64_MAX);  // the 64 bits of -1 as unsigned
  // Covers the lower ends of the ranges; the seed is a string here, and digits in a string do not
  // count as a number.
  const GenerationParameters low =
      generateParameters(nlohmann::json::parse(R"({"top_p": -1, "top_k": -4, "seed": "7"})"), 512, 8192, 0.7);
  EXPECT_EQ(low.topP, 0.0f);
  EXPECT_EQ(low.topK, 0);
  EXPECT_FALSE(low.seed);
}

TEST(StopSequencesTest, OneTextOrAListOfTexts) {
  struct Case {
    const char* payload;
    std::vector<std::string> stops;
  };
  // Entries that are not texts are passed over one by one, so the 3 and the null do not spoil the
  // list around them.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"stop": "END"})", {"END"}},
      {R"({"stop": ""})", {}},
      {R"({"stop": ["a", 3, null, "", "b"]})", {"a", "b"}},
      {R"({"stop": ["1", "2", "3", "4", "5"]})", {"1", "2", "3", "4"}},
      {R"({"stop": 7})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stopSequences(nlohmann::json::parse(c.payload)), c.stops) << c.payload;
  // Each cut to 256 user-perceived characters: "e" + combining acute is one.
  std::string long_stop;
  // Each round adds three bytes, 'e' and a two-byte accent, that form one character. Of 300 such
  // characters 256 remain, which is 768 bytes; a cut by bytes or code points would give a smaller
  // size.
  for (int i = 0; i < 300; ++i) long_stop += "e\xCC\x81";
  const std::vector<std::string> cut = stopSequences(nlohmann::json{{"stop", long_stop}});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].size(), 256u * 3);
}

}  // namespace chat_sampling_params_test
}  // namespace tolvane::lm
