/*
 * Checks the fine-tuning records at the edges of their limits, and the JSON text and error
 * messages that go with them. Most cases start from a minimal valid record, change it in one place
 * and compare the error raised with the expected one. Decode cases work on JSON text and so cover
 * the size cap and key rules, while validate cases edit the record directly. Request errors are
 * compared as enum positions, with no value meaning that nothing was raised.
 */
#include "app/Execution/finetune_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace finetune_contract_test {

using contracts::testing::raisedCode;

// Counts, iterations, batch size and layer count all sit at their lower limits, so taking away one
// text or one iteration is enough to break a rule. The fields are filled by position and must
// follow the order in the struct.
XPCMLXFinetuneRequest minimalFinetuneRequest() {
  return {"ft.1", "base-model", "man", {"a", "b", "c"}, {"v"}, 10, 0.0001, 1, 1};
}

TEST(XPCMLXFinetuneRequestTest, DecodeCases) {
  const std::string good = minimalFinetuneRequest().encode();
  // Fixes the key names, their order and the base64 manifest as literal text. A round trip alone
  // would not notice a renamed key, because encoder and decoder share one mapping.
  EXPECT_EQ(good,
            R"({"task_id":"ft.1","model_id":"base-model","signed_manifest_json":"bWFu","training_examples":["a","b","c"],)"
            R"("validation_examples":["v"],"iterations":10,"learning_rate":0.0001,"batch_size":1,"lora_layer_count":1})");
  EXPECT_EQ(XPCMLXFinetuneRequest::decode(good), minimalFinetuneRequest());
  // Pad the first training text to reach an exact request size.
  auto sized = [&](std::size_t size) {
    XPCMLXFinetuneRequest r = minimalFinetuneRequest();
    // The original text is one byte long, so the new one needs the missing bytes plus that one.
    // Each "a" takes one byte in JSON, which makes the result exactly size bytes; a size more than
    // one byte below good.size() would wrap around.
    r.trainingExamples[0] = std::string(size - good.size() + 1, 'a');
    return r.encode();
  };
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // Code 0 stands for input refused as malformed: too long, empty, an unknown key, a missing key
  // or a fraction in an integer field. Codes 4 and 2 show that decode went on to validate. In the
  // last case both the model id and the example count are wrong, and 2 is expected because the
  // model id is checked first.
  const Case cases[] = {
      {"at byte cap goes on to parse", sized(20'971'520), 4},  // the padded text is over 256 KiB
      {"over byte cap", sized(20'971'521), 0},
      {"empty", "", 0},
      {"tenth key", good.substr(0, good.size() - 1) + R"(,"extra":1})", 0},
      {"without learning_rate", R"({"task_id":"ft.1","model_id":"m","signed_manifest_json":"bWFu","training_examples":["a","b","c"],)"
                                R"("validation_examples":["v"],"iterations":10,"batch_size":1,"lora_layer_count":1})", 0},
      {"iterations 10.5", R"({"task_id":"ft.1","model_id":"m","signed_manifest_json":"bWFu","training_examples":["a","b","c"],)"
                          R"("validation_examples":["v"],"iterations":10.5,"learning_rate":0.0001,"batch_size":1,"lora_layer_count":1})", 0},
      {"bad model and too few examples", R"({"task_id":"ft.1","model_id":"m m","signed_manifest_json":"bWFu","training_examples":["a"],)"
                                         R"("validation_examples":["v"],"iterations":10,"learning_rate":0.0001,"batch_size":1,"lora_layer_count":1})", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(raisedCode([&] { XPCMLXFinetuneRequest::decode(c.data); }), c.code) << c.name;
}

TEST(XPCMLXFinetuneRequestTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXFinetuneRequest&)> edit;
    std::optional<int> code;
  };
  // Exactly the largest size one text may have. The cases below capture it by reference, so it has
  // to outlive them.
  const std::string fullText(262'144, 'x');
  // Limits are tested on both sides where they matter most: 262,144 bytes pass and 262,145 fail.
  // For the shared total, 63 training texts and 1 validation text of full size make 64 x 262,144 =
  // 16,777,216 bytes and pass, and a further one-byte text fails. A blank text passes because only
  // empty texts and NUL bytes are refused.
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"bad task id", [](auto& r) { r.taskID = ""; }, 1},
      {"manifest empty", [](auto& r) { r.signedManifestJSON.clear(); }, 3},
      {"2 training texts", [](auto& r) { r.trainingExamples.pop_back(); }, 4},
      {"0 validation texts", [](auto& r) { r.validationExamples.clear(); }, 4},
      {"4097 training texts", [](auto& r) { r.trainingExamples.assign(4'097, "t"); }, 4},
      {"1025 validation texts", [](auto& r) { r.validationExamples.assign(1'025, "v"); }, 4},
      {"text 262144", [&](auto& r) { r.trainingExamples[0] = fullText; }, std::nullopt},
      {"text 262145", [&](auto& r) { r.trainingExamples[0] = fullText + "x"; }, 4},
      {"empty text", [](auto& r) { r.validationExamples[0].clear(); }, 4},
      {"NUL in text", [](auto& r) { r.trainingExamples[1] = std::string("a\0b", 3); }, 4},
      {"blank text", [](auto& r) { r.trainingExamples[1] = " "; }, std::nullopt},
      {"64 full texts", [&](auto& r) { r.trainingExamples.assign(63, fullText); r.validationExamples = {fullText}; }, std::nullopt},
      {"64 full texts and a byte", [&](auto& r) { r.trainingExamples.assign(63, fullText); r.validationExamples = {fullText, "x"}; }, 4},
      {"iterations 2000", [](auto& r) { r.iterations = 2'000; }, std::nullopt},
      {"iterations 9", [](auto& r) { r.iterations = 9; }, 5},
      {"iterations 2001", [](auto& r) { r.iterations = 2'001; }, 5},
      {"rate 0.001", [](auto& r) { r.learningRate = 0.001; }, std::nullopt},
      {"rate 0.000001", [](auto& r) { r.learningRate = 0.000001; }, std::nullopt},
      {"rate 0.0011", [](auto& r) { r.learningRate = 0.0011; }, 5},
      {"rate 0.0000009", [](auto& r) { r.learningRate = 0.0000009; }, 5},
      {"rate NaN", [](auto& r) { r.learningRate = std::nan(""); }, 5},
      {"batch 0", [](auto& r) { r.batchSize = 0; }, 5},
      {"batch 9", [](auto& r) { r.batchSize = 9; }, 5},
      {"layers 0", [](auto& r) { r.loraLayerCount = 0; }, 5},
      {"layers 33", [](auto& r) { r.loraLayerCount = 33; }, 5},
      {"layers 32 batch 8", [](auto& r) { r.loraLayerCount = 32; r.batchSize = 8; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one edit from reaching the next.
    XPCMLXFinetuneRequest r = minimalFinetuneRequest();
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

// No loss is set, so this record also covers the response without its optional key. 10 of 10
// iterations are complete, which means that one more completed iteration is already too many.
XPCMLXFinetuneResponse minimalFinetuneResponse() {
  return {"ft.1", "base-model", 10, 10, 3, 1, 1, "iterations_complete", std::nullopt, 1'024, 12.5};
}

TEST(XPCMLXFinetuneResponseTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXFinetuneResponse&)> edit;
    bool passes;
  };
  // The deadline case stops after 1 of 10 iterations and still passes, so an early stop is a valid
  // result. A loss of -0.0 passes because it compares equal to zero, and the stop reason must
  // match in letter case.
  const Case cases[] = {
      {"minimal", [](auto&) {}, true},
      {"deadline with loss", [](auto& r) { r.stoppedReason = "execution_deadline"; r.iterationsCompleted = 1; r.finalTrainingLoss = 0.3; }, true},
      {"completed 0", [](auto& r) { r.iterationsCompleted = 0; }, false},
      {"completed above requested", [](auto& r) { r.iterationsCompleted = 11; }, false},
      {"requested 0", [](auto& r) { r.iterationsRequested = 0; r.iterationsCompleted = 0; }, false},
      {"requested -5", [](auto& r) { r.iterationsRequested = -5; }, false},
      {"reason case differs", [](auto& r) { r.stoppedReason = "Iterations_Complete"; }, false},
      {"loss -0.5", [](auto& r) { r.finalTrainingLoss = -0.5; }, false},
      {"loss -0", [](auto& r) { r.finalTrainingLoss = -0.0; }, true},
      {"duration 7320", [](auto& r) { r.durationSeconds = 7'320; }, true},
      {"duration 7320.5", [](auto& r) { r.durationSeconds = 7'320.5; }, false},
      {"output 0", [](auto& r) { r.outputBytes = 0; }, false},
      {"output 1 GiB", [](auto& r) { r.outputBytes = 1'073'741'824; }, true},
      {"output 1 GiB + 1", [](auto& r) { r.outputBytes = 1'073'741'825; }, false},
      {"training examples 2", [](auto& r) { r.trainingExamples = 2; }, false},
      {"validation examples 1025", [](auto& r) { r.validationExamples = 1'025; }, false},
      {"layers 33", [](auto& r) { r.loraLayerCount = 33; }, false},
      {"bad model id", [](auto& r) { r.modelID = "a/b"; }, false},
  };
  for (const Case& c : cases) {
    XPCMLXFinetuneResponse r = minimalFinetuneResponse();
    c.edit(r);
    // All failing rows expect 7, the position of malformedResponse, since the response check does
    // not tell its rules apart.
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.passes ? std::nullopt : std::optional<int>(7)) << c.name;
  }
}

TEST(XPCMLXFinetuneResponseTest, WireForm) {
  XPCMLXFinetuneResponse r = minimalFinetuneResponse();
  // The loss is unset here, and its key is missing from the expected text rather than null.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"ft.1","model_id":"base-model","iterations_completed":10,"iterations_requested":10,)"
            R"("training_examples":3,"validation_examples":1,"lora_layer_count":1,"stopped_reason":"iterations_complete",)"
            R"("output_bytes":1024,"duration_seconds":12.5})");
  // 1.25 has an exact binary form, and with the loss set the round trip now covers the optional
  // key too.
  r.finalTrainingLoss = 1.25;
  EXPECT_EQ(contracts::decodeStandard<XPCMLXFinetuneResponse>(r.encode(), XPCMLXFinetuneContractError::malformedResponse), r);
  // JSON has no way to write NaN, so encoding throws a JSON error of its own instead of a contract
  // error. The record is not validated first.
  r.finalTrainingLoss = std::nan("");
  EXPECT_THROW(r.encode(), json::JsonError);
}

TEST(XPCMLXFinetuneContractErrorTest, Messages) {
  using E = XPCMLXFinetuneContractError;
  // Each message is written out in full, so a changed wording has to be changed here as well.
  const std::pair<E, std::string_view> cases[] = {
      {E::malformedRequest, "MLX fine-tune XPC request is malformed"},
      {E::invalidTaskID, "MLX fine-tune XPC request has an invalid task id"},
      {E::invalidModelID, "MLX fine-tune XPC request has an invalid model id"},
      {E::invalidManifest, "MLX fine-tune requires a bounded signed model manifest"},
      {E::invalidExamples, "input_rejected: MLX fine-tune examples are empty or exceed worker limits"},
      {E::invalidTrainingControls, "MLX fine-tune controls are outside the reviewed bounds"},
      {E::outputTooLarge, "result_rejected: MLX LoRA adapter exceeds the 1 GiB worker limit"},
      {E::malformedResponse, "isolated MLX fine-tune worker returned an invalid response"},
  };
  for (auto [e, message] : cases) EXPECT_EQ(errorDescription(e), message);
}

}  // namespace finetune_contract_test
}  // namespace tolvane
