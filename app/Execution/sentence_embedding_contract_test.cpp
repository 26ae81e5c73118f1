/*
 * Pins the embedding limits at their exact edges, the JSON text of both records, and the error
 * messages. The table test edits a fresh valid request per row and compares the raised error's
 * number with the expected one. The response test instead changes one object step by step, so the
 * order of its lines matters.
 */
#include "app/Execution/sentence_embedding_contract.h"

#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace sentence_embedding_contract_test {

using contracts::testing::raisedCode;

TEST(XPCEmbeddingRequestTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCEmbeddingRequest&)> edit;
    // The enumerator's position: 0 invalidTaskID, 1 invalidInputs, 2 inputTooLarge, 3
    // payloadTooLarge. No value means validate() must raise nothing.
    std::optional<int> code;
  };
  const std::string full(8'192, 'x');
  std::string twoByte;
  // Each character takes two bytes, so 4,096 of them fill the 8,192-byte limit. One more gives
  // 8,194 and fails, which shows that bytes are counted, not characters.
  for (int i = 0; i < 4'096; ++i) twoByte += "\xc3\xa9";
  // The lambdas hold full and twoByte by reference, so both must be declared before this table. In
  // the row with an oversized input before an empty one, the first bad input decides the error.
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"task id 128", [](auto& r) { r.taskId.assign(128, 'a'); }, std::nullopt},
      {"task id 129", [](auto& r) { r.taskId.assign(129, 'a'); }, 0},
      {"task id dot", [](auto& r) { r.taskId = "a.b"; }, 0},
      {"task id blank", [](auto& r) { r.taskId = "a b"; }, 0},
      {"2048 inputs", [](auto& r) { r.inputs.assign(2'048, "x"); }, std::nullopt},
      {"2049 inputs", [](auto& r) { r.inputs.assign(2'049, "x"); }, 1},
      {"no inputs", [](auto& r) { r.inputs.clear(); }, 1},
      {"blank input", [](auto& r) { r.inputs = {" "}; }, std::nullopt},
      {"empty input", [](auto& r) { r.inputs = {"a", ""}; }, 1},
      {"input 8192", [&](auto& r) { r.inputs = {full}; }, std::nullopt},
      {"input 8193", [&](auto& r) { r.inputs = {full + "x"}; }, 2},
      {"4096 two-byte characters", [&](auto& r) { r.inputs = {twoByte}; }, std::nullopt},
      {"4097 two-byte characters", [&](auto& r) { r.inputs = {twoByte + "\xc3\xa9"}; }, 2},
      {"oversized before empty", [&](auto& r) { r.inputs = {std::string(9'000, 'x'), ""}; }, 2},
      {"128 full inputs", [&](auto& r) { r.inputs.assign(128, full); }, std::nullopt},
      {"129 full inputs", [&](auto& r) { r.inputs.assign(129, full); }, 3},
  };
  for (const Case& c : cases) {
    XPCEmbeddingRequest r{"task_1", {"hello"}};
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

TEST(XPCEmbeddingRequestTest, WireForm) {
  const XPCEmbeddingRequest r{"task_1", {"a", "b"}};
  EXPECT_EQ(r.encode(), R"({"task_id":"task_1","inputs":["a","b"]})");
  // The extra key "x" must be ignored, leaving a record equal to the one without it.
  EXPECT_EQ(contracts::decodeStandard<XPCEmbeddingRequest>(R"({"task_id":"task_1","inputs":["a","b"],"x":0})",
                                                           XPCEmbeddingContractError::malformedResponse),
            r);
}

TEST(XPCEmbeddingResponseTest, AppChecksTaskIdAndTokenCount) {
  const XPCEmbeddingRequest request{"task_1", {"a"}};
  XPCEmbeddingResponse r{"task_1", "anything", 0.5, "coreml", 0};
  EXPECT_EQ(raisedCode([&] { r.validate(request); }), std::nullopt);
  // Code 5 is malformedResponse. The count is made valid again before the task id is changed, so
  // each expectation has a single cause.
  r.tokenCount = -1;
  EXPECT_EQ(raisedCode([&] { r.validate(request); }), 5);
  r.tokenCount = 3;
  r.taskId = "task_2";
  EXPECT_EQ(raisedCode([&] { r.validate(request); }), 5);
  // Restores the matching id, because the expected text below contains task_1 together with the
  // count of 3 set earlier.
  r.taskId = "task_1";
  EXPECT_EQ(r.encode(),
            R"({"task_id":"task_1","inline_result_json":"anything","duration_seconds":0.5,"engine_used":"coreml","token_count":3})");
  EXPECT_EQ(contracts::decodeStandard<XPCEmbeddingResponse>(r.encode(), XPCEmbeddingContractError::malformedResponse)
                .tokenCount,
            3);
}

TEST(XPCEmbeddingContractErrorTest, Messages) {
  using E = XPCEmbeddingContractError;
  const std::pair<E, std::string_view> cases[] = {
      {E::invalidTaskID, "XPC embedding request has an invalid task id"},
      {E::invalidInputs, "input_rejected: embedding input must contain non-empty text values"},
      {E::inputTooLarge, "input_rejected: one embedding input exceeds the 8 KiB worker limit"},
      {E::payloadTooLarge, "input_rejected: embedding input exceeds the 1 MiB worker limit"},
      {E::resultTooLarge, "result_rejected: embedding result exceeds the worker response limit"},
      {E::malformedResponse, "embedding worker returned an invalid response"},
  };
  // The messages are compared in full, so any change of wording must be made here too.
  for (auto [e, message] : cases) EXPECT_EQ(errorDescription(e), message);
}

}  // namespace sentence_embedding_contract_test
}  // namespace tolvane
