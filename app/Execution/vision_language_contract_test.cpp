/*
 * Tests the vision-language request and response: the limits of each field, the exact JSON text,
 * the round trip through decodeStandard(), and the error messages and codes. The validation tables
 * start from a minimal valid record, apply one edit per row and compare the raised code, which is
 * the position of the case in the error enum. Several edits break two fields at once to fix the
 * order of the checks.
 */
#include "app/Execution/vision_language_contract.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace vision_language_contract_test {

using contracts::testing::jsonObjectOfSize;
using contracts::testing::raisedCode;

// Sets only what validate() insists on and leaves the optional settings empty, so a row's edit is
// the sole reason for its outcome.
XPCMLXVLMRequest minimalVlmRequest() {
  XPCMLXVLMRequest r;
  r.taskID = "t-1";
  r.modelID = "vlm.model";
  r.signedManifestJSON = "m";
  r.prompt = "Describe";
  r.maxTokens = 64;
  r.temperature = 0.7;
  return r;
}

TEST(XPCMLXVLMRequestTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXVLMRequest&)> edit;
    // nullopt means the request passes. The numbers are 1 for the task id, 2 for the model id, 3
    // for the manifest and 4 for the controls.
    std::optional<int> code;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Limits are tested on both sides, such as 15 and 16 tokens or 8,192 and 8,193. The values
  // 2.0000000000000004 and 1.0000000000000002 are the next doubles above 2 and 1, so they show
  // that the range ends are compared without tolerance.
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"full", [](auto& r) { r.topP = 1; r.presencePenalty = -2; r.frequencyPenalty = 2; r.seed = -5;
                             // Most values here sit exactly on a limit: four stop sequences, the
                             // last of 256 bytes, and the smallest pixel count.
                             r.stopSequences = {"a", "b", "c", std::string(256, 'd')}; r.maxPixels = 50'176;
                             r.residentIdleSeconds = 0; }, std::nullopt},
      {"bad task id and prompt", [](auto& r) { r.taskID = "a/b"; r.prompt = " "; }, 1},
      {"bad model id", [](auto& r) { r.modelID = ""; }, 2},
      {"empty manifest and bad prompt", [](auto& r) { r.signedManifestJSON.clear(); r.prompt = ""; }, 3},
      {"manifest over cap", [](auto& r) { r.signedManifestJSON.assign(2'097'153, 'm'); }, 3},
      {"idle over", [](auto& r) { r.residentIdleSeconds = 86'401; }, 4},
      {"prompt blank", [](auto& r) { r.prompt = " \n \r\n"; }, 4},
      {"prompt at cap", [](auto& r) { r.prompt.assign(262'144, 'p'); }, std::nullopt},
      {"prompt over cap by white space", [](auto& r) { r.prompt = std::string(262'144, 'p') + " "; }, 4},
      {"max tokens 15", [](auto& r) { r.maxTokens = 15; }, 4},
      {"max tokens 16", [](auto& r) { r.maxTokens = 16; }, std::nullopt},
      {"max tokens 8192", [](auto& r) { r.maxTokens = 8'192; }, std::nullopt},
      {"max tokens 8193", [](auto& r) { r.maxTokens = 8'193; }, 4},
      {"temperature 0", [](auto& r) { r.temperature = 0; }, std::nullopt},
      {"temperature -0", [](auto& r) { r.temperature = -0.0; }, std::nullopt},
      {"temperature 2", [](auto& r) { r.temperature = 2; }, std::nullopt},
      {"temperature above 2", [](auto& r) { r.temperature = 2.0000000000000004; }, 4},
      {"temperature NaN", [](auto& r) { r.temperature = std::nan(""); }, 4},
      {"temperature negative", [](auto& r) { r.temperature = -0.5; }, 4},
      {"top p above 1", [](auto& r) { r.topP = 1.0000000000000002; }, 4},
      {"top p -0", [](auto& r) { r.topP = -0.0; }, std::nullopt},
      {"presence infinite", [&](auto& r) { r.presencePenalty = inf; }, 4},
      {"frequency below -2", [](auto& r) { r.frequencyPenalty = -2.5; }, 4},
      {"five stop sequences", [](auto& r) { r.stopSequences = {"a", "b", "c", "d", "e"}; }, 4},
      {"empty stop sequence", [](auto& r) { r.stopSequences = {""}; }, 4},
      {"stop sequence 257 bytes", [](auto& r) { r.stopSequences = {std::string(257, 's')}; }, 4},
      {"max pixels 50175", [](auto& r) { r.maxPixels = 50'175; }, 4},
      {"max pixels 3211264", [](auto& r) { r.maxPixels = 3'211'264; }, std::nullopt},
      {"max pixels 3211265", [](auto& r) { r.maxPixels = 3'211'265; }, 4},
  };
  for (const Case& c : cases) {
    // Starts afresh for each row, so edits do not add up.
    XPCMLXVLMRequest r = minimalVlmRequest();
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

TEST(XPCMLXVLMRequestTest, WireFormAndDecoding) {
  XPCMLXVLMRequest r = minimalVlmRequest();
  // Optional settings that are unset leave no key behind, while the empty stop list is still
  // written.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"t-1","model_id":"vlm.model","signed_manifest_json":"bQ==","prompt":"Describe",)"
            R"("max_tokens":64,"temperature":0.7,"stop_sequences":[]})");
  r.topP = 0.5;
  r.seed = -1;
  r.stopSequences = {"##"};
  r.maxPixels = 100'000;
  r.residentIdleSeconds = 60;
  // The two penalties are still unset, so equality also shows that missing optional keys decode to
  // empty values.
  EXPECT_EQ(contracts::decodeStandard<XPCMLXVLMRequest>(r.encode(), XPCMLXVLMContractError::malformedRequest), r);
  // "stop_sequences" is required even when empty.
  EXPECT_EQ(raisedCode([] {
              // Everything else in this text is present and in range, so the missing key alone
              // causes code 0, malformedRequest.
              contracts::decodeStandard<XPCMLXVLMRequest>(
                  R"({"task_id":"t","model_id":"m","signed_manifest_json":"bQ==","prompt":"p","max_tokens":16,"temperature":0})",
                  XPCMLXVLMContractError::malformedRequest);
            }),
            0);
}

// After the result text come the duration, image count, prompt tokens, completion tokens and the
// resident flag, all by position.
XPCMLXVLMResponse minimalVlmResponse() { return {"t-1", "vlm.model", R"({"text":"a cat"})", 2.0, 1, 10, 5, std::nullopt}; }

TEST(XPCMLXVLMResponseTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXVLMResponse&)> edit;
    bool passes;
  };
  // The result has to be a JSON object, so "[]" fails although it is valid JSON, and its cap of
  // 4,194,304 bytes is inclusive. Image counts run from 1 to 16.
  const Case cases[] = {
      {"minimal", [](auto&) {}, true},
      {"full", [](auto& r) { r.residentHit = true; r.imageCount = 16; }, true},
      {"image count 0", [](auto& r) { r.imageCount = 0; }, false},
      {"image count 17", [](auto& r) { r.imageCount = 17; }, false},
      {"result list", [](auto& r) { r.inlineResultJSON = "[]"; }, false},
      {"result at cap", [](auto& r) { r.inlineResultJSON = jsonObjectOfSize(4'194'304); }, true},
      {"result over cap", [](auto& r) { r.inlineResultJSON = jsonObjectOfSize(4'194'305); }, false},
      {"duration infinite", [](auto& r) { r.durationSeconds = std::numeric_limits<double>::infinity(); }, false},
      {"negative tokens", [](auto& r) { r.completionTokens = -1; }, false},
      {"bad model id", [](auto& r) { r.modelID = "m\n"; }, false},
  };
  for (const Case& c : cases) {
    XPCMLXVLMResponse r = minimalVlmResponse();
    c.edit(r);
    // Code 8 is malformedResponse. It covers every failing row, so a result over the cap does not
    // give resultTooLarge here.
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.passes ? std::nullopt : std::optional<int>(8)) << c.name;
  }
  XPCMLXVLMResponse r = minimalVlmResponse();
  // A flag that is set to false differs from an unset one: it is written out as
  // "resident_hit":false.
  r.residentHit = false;
  EXPECT_EQ(r.encode(),
            R"({"task_id":"t-1","model_id":"vlm.model","inline_result_json":"{\"text\":\"a cat\"}","duration_seconds":2.0,)"
            R"("image_count":1,"prompt_tokens":10,"completion_tokens":5,"resident_hit":false})");
  EXPECT_EQ(contracts::decodeStandard<XPCMLXVLMResponse>(r.encode(), XPCMLXVLMContractError::malformedResponse), r);
}

TEST(XPCMLXVLMContractErrorTest, Messages) {
  using E = XPCMLXVLMContractError;
  const std::pair<E, std::string_view> cases[] = {
      {E::malformedRequest, "XPC MLX VLM request is malformed"},
      {E::invalidTaskID, "XPC MLX VLM request has an invalid task id"},
      {E::invalidModelID, "XPC MLX VLM request has an invalid model id"},
      {E::invalidManifest, "XPC MLX VLM request requires a bounded signed model manifest"},
      {E::invalidControls, "input_rejected: MLX VLM generation controls are invalid"},
      {E::inputTooLarge, "input_rejected: MLX VLM input exceeds the 100 MiB worker limit"},
      {E::invalidInput, "input_rejected: MLX VLM image input is invalid"},
      {E::resultTooLarge, "result_rejected: MLX VLM response exceeds 4 MiB"},
      {E::malformedResponse, "isolated MLX VLM worker returned an invalid response"},
  };
  for (auto [e, message] : cases) {
    EXPECT_EQ(errorDescription(e), message);
    // Ties each code to the enum position, which the numeric codes in the tables above rely on.
    EXPECT_EQ(contracts::KindContractError<E>(e).code(), static_cast<int>(e));
  }
}

}  // namespace vision_language_contract_test
}  // namespace tolvane
