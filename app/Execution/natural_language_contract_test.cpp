/*
 * Checks the limits on a language-analysis request and the JSON form of both records. The
 * validation table edits a valid request one way per row and compares the raised error by number,
 * nullopt meaning accepted. The wire test then fixes key order, number format and what decoding
 * tolerates or refuses.
 */
#include "app/Execution/natural_language_contract.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace natural_language_contract_test {

using contracts::Json;
using contracts::testing::raisedCode;

TEST(XPCNaturalLanguageRequestTest, ValidateCasesInOrder) {
  struct Case {
    std::string name;
    std::function<void(XPCNaturalLanguageRequest&)> edit;
    // The position of the error in the enum: 0 invalidTaskID, 1 invalidInputs, 2 inputTooLarge, 3
    // payloadTooLarge. Reordering the enumerators breaks these rows.
    std::optional<int> code;
  };
  const std::string full(65'536, 't');
  std::string threeByte;
  // That is 21,846 characters, far below 65,536, so the row passes just when the limit counts
  // bytes and not characters.
  for (int i = 0; i < 21'846; ++i) threeByte += "\xE2\x82\xAC";  // 65,538 bytes
  // Sixteen full texts make 16 x 65,536 = 1,048,576 bytes, exactly the payload cap, so a single
  // further byte gives code 3.
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"1024 texts", [](auto& r) { r.inputs.assign(1'024, "x"); }, std::nullopt},
      {"1025 texts", [](auto& r) { r.inputs.assign(1'025, "x"); }, 1},
      {"no texts", [](auto& r) { r.inputs.clear(); }, 1},
      {"text of 65536", [&](auto& r) { r.inputs = {full}; }, std::nullopt},
      {"text of 65537", [&](auto& r) { r.inputs = {full + "t"}; }, 2},
      {"three-byte characters over the limit", [&](auto& r) { r.inputs = {threeByte}; }, 2},
      {"sixteen full texts", [&](auto& r) { r.inputs.assign(16, full); }, std::nullopt},
      {"a seventeenth byte", [&](auto& r) { r.inputs.assign(16, full); r.inputs.push_back("x"); }, 3},
      {"an empty text before the overflow",
       [&](auto& r) {
         // The total sits at the cap here. The empty text comes before the "x" that would overflow
         // it, so code 1 wins over 3; checking the total ahead of the loop over texts would turn
         // this around.
         r.inputs.assign(16, full);
         r.inputs.push_back("");
         r.inputs.push_back("x");
       },
       1},
      {"only spaces", [](auto& r) { r.inputs = {"   "}; }, std::nullopt},
      {"an empty text among valid ones", [](auto& r) { r.inputs = {"a", "", "b"}; }, 1},
      {"task id of 128", [](auto& r) { r.taskID.assign(128, 'a'); }, std::nullopt},
      {"task id of 129 before any input", [](auto& r) { r.taskID.assign(129, 'a'); r.inputs.clear(); }, 0},
      {"task id with a dot", [](auto& r) { r.taskID = "a.b"; }, 0},
      {"task id with a trailing line break", [](auto& r) { r.taskID = "t-1\n"; }, 0},
      {"empty task id", [](auto& r) { r.taskID.clear(); }, 0},
  };
  for (const Case& c : cases) {
    // Each row edits its own valid request, so the edit alone decides the outcome.
    XPCNaturalLanguageRequest r{"t-1", {"hello"}};
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

TEST(XPCNaturalLanguageContractTest, WireFormAndDecoding) {
  const XPCNaturalLanguageRequest request{"t-1", {"bonjour", "hello"}};
  EXPECT_EQ(request.encode(), R"({"task_id":"t-1","inputs":["bonjour","hello"]})");
  // Key order does not matter and an unknown key is ignored, unlike in the decode() of the speech
  // requests, which refuses one.
  EXPECT_EQ(XPCNaturalLanguageRequest::fromJson(Json::parse(R"({"inputs":["a"],"task_id":"t","extra":1})")),
            (XPCNaturalLanguageRequest{"t", {"a"}}));
  EXPECT_ANY_THROW(XPCNaturalLanguageRequest::fromJson(Json::parse(R"({"task_id":"t"})")));
  // A lone string is not taken as a list of one.
  EXPECT_ANY_THROW(XPCNaturalLanguageRequest::fromJson(Json::parse(R"({"task_id":"t","inputs":"a"})")));

  const XPCNaturalLanguageResponse response{
      "t-1", R"({"languages":[]})", 0.5, std::string(XPCNaturalLanguageResponse::kSentimentEngine), 2, {{"texts", 2}}};
  // The result document travels as a JSON string with its quotes escaped, not as a nested object.
  // Metering values are doubles, so the 2 is written as 2.0 while text_count stays an integer.
  EXPECT_EQ(response.encode(), R"({"task_id":"t-1","inline_result_json":"{\"languages\":[]}","duration_seconds":0.5,)"
                               R"("engine_used":"nl_sentiment:isolated_v1","text_count":2,"metering":{"texts":2.0}})");
  EXPECT_EQ(XPCNaturalLanguageResponse::fromJson(response.toJson()), response);
  // Metering is required even though it is a map that could be empty.
  Json noMetering = response.toJson();
  noMetering.erase("metering");
  EXPECT_ANY_THROW(XPCNaturalLanguageResponse::fromJson(noMetering));
  Json textMetering = response.toJson();
  // A number in quotes is not converted.
  textMetering["metering"] = {{"texts", "2"}};
  EXPECT_ANY_THROW(XPCNaturalLanguageResponse::fromJson(textMetering));
}

TEST(XPCNaturalLanguageContractTest, DescriptionsNameLanguageDetection) {
  EXPECT_EQ(errorDescription(XPCNaturalLanguageContractError::payloadTooLarge),
            "input_rejected: language-detection input exceeds the 1 MiB worker limit");
  EXPECT_EQ(errorDescription(XPCNaturalLanguageContractError::malformedResponse),
            "language-detection worker returned an invalid response");
}

}  // namespace natural_language_contract_test
}  // namespace tolvane
