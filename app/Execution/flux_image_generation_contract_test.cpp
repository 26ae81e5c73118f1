/*
 * Checks the image generation records: which requests decode, which error a bad one raises and
 * which responses are accepted. Request rows change the JSON object of a valid request, dump it
 * and decode the text, so they cover parsing and validation together. Response rows change the
 * record itself and call validate, which reports a single error for all its rules. Further tests
 * cover the byte caps, the form of the pinned revision and the error messages.
 */
#include "app/Execution/flux_image_generation_contract.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace flux_image_generation_contract_test {

using MLXImageGenerationError = XPCMLXImageGenerationContractError;
using contracts::Json;

// Filled by position: 1024 x 768, 4 steps, seed 7. The size is valid but not at the pixel limit,
// so rows can change one side alone and still test just that side.
XPCMLXImageGenerationRequest validFluxRequest() {
  return {"task.1", "mlx_image_gen", "flux2-klein-4b", "{}", "a red fox", 1024, 768, 4, 7};
}

TEST(XPCMLXImageGenerationRequestTest, EncodesEveryKeyAndDecodesBack) {
  XPCMLXImageGenerationRequest r = validFluxRequest();
  // The literal text fixes key names and order, which a round trip cannot do alone because both
  // directions share one mapping. The manifest "{}" appears as "e30=", its base64 form.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"task.1","runtime_id":"mlx_image_gen","model_id":"flux2-klein-4b",)"
            R"("signed_manifest_json":"e30=","prompt":"a red fox","width":1024,"height":768,"steps":4,"seed":7})");
  EXPECT_EQ(XPCMLXImageGenerationRequest::decode(r.encode()), r);
}

TEST(XPCMLXImageGenerationRequestTest, DecodeRules) {
  // The change works on JSON rather than on the record, so a row can give a key the wrong type,
  // drop it or add an unknown one. Among the sizes, 1000 is no multiple of 16, while 240 = 15 x 16
  // and 1040 = 65 x 16 are multiples that fall outside 256 to 1024. The row with a bad task id and
  // a bad model fixes which of the two is reported.
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::optional<MLXImageGenerationError> expected;
  } rows[] = {
      {"minimal", [](Json&) {}, std::nullopt},
      {"seed 0", [](Json& o) { o["seed"] = 0; }, std::nullopt},
      {"seed 2^64-1", [](Json& o) { o["seed"] = std::numeric_limits<std::uint64_t>::max(); }, std::nullopt},
      {"seed -1", [](Json& o) { o["seed"] = -1; }, MLXImageGenerationError::malformedRequest},
      {"seed 1.5", [](Json& o) { o["seed"] = 1.5; }, MLXImageGenerationError::malformedRequest},
      {"negative prompt key", [](Json& o) { o["negative_prompt"] = ""; }, MLXImageGenerationError::malformedRequest},
      {"no steps", [](Json& o) { o.erase("steps"); }, MLXImageGenerationError::malformedRequest},
      {"width as text", [](Json& o) { o["width"] = "1024"; }, MLXImageGenerationError::malformedRequest},
      {"task id 160 with dot", [](Json& o) { o["task_id"] = std::string(159, 'b') + "."; }, std::nullopt},
      {"task id 161", [](Json& o) { o["task_id"] = std::string(161, 'a'); }, MLXImageGenerationError::invalidTaskID},
      {"task id with newline", [](Json& o) { o["task_id"] = "task\n"; }, MLXImageGenerationError::invalidTaskID},
      {"task id before model", [](Json& o) { o["task_id"] = "a b"; o["model_id"] = "x"; }, MLXImageGenerationError::invalidTaskID},
      {"runtime sd_mlx", [](Json& o) { o["runtime_id"] = "sd_mlx"; }, MLXImageGenerationError::invalidRuntime},
      {"model in other case", [](Json& o) { o["model_id"] = "FLUX2-klein-4b"; }, MLXImageGenerationError::invalidModel},
      {"model with newline", [](Json& o) { o["model_id"] = "flux2-klein-4b\n"; }, MLXImageGenerationError::invalidModel},
      {"empty manifest", [](Json& o) { o["signed_manifest_json"] = ""; }, MLXImageGenerationError::invalidManifest},
      {"empty prompt", [](Json& o) { o["prompt"] = ""; }, MLXImageGenerationError::invalidPrompt},
      {"NUL in prompt", [](Json& o) { o["prompt"] = std::string("fox\0", 4); }, MLXImageGenerationError::invalidPrompt},
      {"1024 x 1024", [](Json& o) { o["width"] = 1024; o["height"] = 1024; }, std::nullopt},
      {"1008 x 1024", [](Json& o) { o["width"] = 1008; o["height"] = 1024; }, std::nullopt},
      {"256 x 256", [](Json& o) { o["width"] = 256; o["height"] = 256; }, std::nullopt},
      {"width 1040", [](Json& o) { o["width"] = 1040; }, MLXImageGenerationError::invalidControls},
      {"width 1000", [](Json& o) { o["width"] = 1000; }, MLXImageGenerationError::invalidControls},
      {"width 240", [](Json& o) { o["width"] = 240; }, MLXImageGenerationError::invalidControls},
      {"height 1040", [](Json& o) { o["height"] = 1040; }, MLXImageGenerationError::invalidControls},
      {"height 1000", [](Json& o) { o["height"] = 1000; }, MLXImageGenerationError::invalidControls},
      {"height 240", [](Json& o) { o["height"] = 240; }, MLXImageGenerationError::invalidControls},
      {"steps 1", [](Json& o) { o["steps"] = 1; }, std::nullopt},
      {"steps 8", [](Json& o) { o["steps"] = 8; }, std::nullopt},
      {"steps 0", [](Json& o) { o["steps"] = 0; }, MLXImageGenerationError::invalidControls},
      {"steps 9", [](Json& o) { o["steps"] = 9; }, MLXImageGenerationError::invalidControls},
  };
  for (const auto& row : rows) {
    // Built anew for each row, so a dropped key or changed value does not carry over.
    Json object = validFluxRequest().toJson();
    row.change(object);
    std::string data = json::dump(object);
    // Without an expected error the row requires that decoding raises nothing.
    EXPECT_EQ(testing::raisedCase<MLXImageGenerationError>([&] { XPCMLXImageGenerationRequest::decode(data); }), row.expected)
        << row.name;
  }
}

TEST(XPCMLXImageGenerationRequestTest, RefusesWhatIsNotOneObject) {
  // Input that is empty, cut off, a bare string or an array around an object has to end as
  // malformedRequest, not as an error of the JSON library.
  for (std::string_view data : {"", "{", "\"text\"", "[{}]", R"({"seed":1,"seed":2})"}) {
    EXPECT_EQ(testing::raisedCase<MLXImageGenerationError>([&] { XPCMLXImageGenerationRequest::decode(data); }), MLXImageGenerationError::malformedRequest)
        << data;
  }
}

TEST(XPCMLXImageGenerationRequestTest, CapsAtTheirBoundaries) {
  std::string body = validFluxRequest().encode();
  // The padding fills the text up to the exact cap without changing the record it decodes to; one
  // byte more and the same record is refused.
  EXPECT_EQ(XPCMLXImageGenerationRequest::decode(testing::paddedTo(body, 2'162'688)), validFluxRequest());
  EXPECT_EQ(
      testing::raisedCase<MLXImageGenerationError>([&] { XPCMLXImageGenerationRequest::decode(testing::paddedTo(body, 2'162'689)); }),
      MLXImageGenerationError::malformedRequest);

  XPCMLXImageGenerationRequest r = validFluxRequest();
  // 2,097,152 bytes is the largest manifest validate accepts. As base64 it takes 2,796,204 bytes,
  // more than the request cap of 2,162,688, so the same record passes validate and fails decode.
  r.signedManifestJSON.assign(2'097'152, 'm');
  EXPECT_NO_THROW(r.validate());
  // In base64 the largest manifest makes the whole text larger than the byte cap.
  EXPECT_EQ(testing::raisedCase<MLXImageGenerationError>([&] { XPCMLXImageGenerationRequest::decode(r.encode()); }), MLXImageGenerationError::malformedRequest);
  // One byte over the manifest limit. This calls validate directly, because decode would stop at
  // the request cap and report malformedRequest instead.
  r.signedManifestJSON.push_back('m');
  EXPECT_EQ(testing::raisedCase<MLXImageGenerationError>([&] { r.validate(); }), MLXImageGenerationError::invalidManifest);

  XPCMLXImageGenerationRequest p = validFluxRequest();
  // The longest prompt fits well within the request cap, so this limit can be tested through the
  // full encode and decode path, unlike the manifest limit.
  p.prompt.assign(16'384, 'p');
  EXPECT_EQ(XPCMLXImageGenerationRequest::decode(p.encode()), p);
  // Encoding does not validate, so the overlong prompt reaches decode and is refused there with
  // its own code.
  p.prompt.push_back('p');
  EXPECT_EQ(testing::raisedCase<MLXImageGenerationError>([&] { XPCMLXImageGenerationRequest::decode(p.encode()); }), MLXImageGenerationError::invalidPrompt);
}

// Repository and revision come from the shared constants, so this response stays valid when the
// pin changes.
XPCMLXImageGenerationResponse validFluxResponse() {
  return {"task.1",   "mlx_image_gen", "flux2-klein-4b", std::string(kFlux2ModelRepo), std::string(kFlux2PinnedRevision),
          1024,       768,             4,                7,                            2048,
          3.25};
}

TEST(XPCMLXImageGenerationResponseTest, EncodesAndValidates) {
  XPCMLXImageGenerationResponse base = validFluxResponse();
  // The repository is spelled out while the revision is taken from the constant, so a new pin
  // leaves this text correct but a renamed repository does not.
  EXPECT_EQ(base.encode(),
            R"({"task_id":"task.1","runtime_id":"mlx_image_gen","model_id":"flux2-klein-4b",)"
            R"("model_repo":"black-forest-labs/FLUX.2-klein-4B","model_revision":")" +
                std::string(kFlux2PinnedRevision) +
                R"(","width":1024,"height":768,"steps":4,"seed":7,"output_bytes":2048,"duration_seconds":3.25})");
  EXPECT_EQ(contracts::decodeStandard<XPCMLXImageGenerationResponse>(base.encode(), MLXImageGenerationError::malformedResponse), base);

  // Identity fields must match exactly: the repository row differs from the valid one in the case
  // of its last letter and is refused. Output size may be 1 to 33,554,432 bytes. A duration of
  // -0.0 passes because it compares equal to zero, while a negative or infinite one fails.
  struct Row {
    const char* name;
    std::function<void(XPCMLXImageGenerationResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"bad task id", [](auto& r) { r.taskID = ""; }, false},
      {"other runtime", [](auto& r) { r.runtimeID = "mlx_image"; }, false},
      {"other model", [](auto& r) { r.modelID = "flux2-klein-9b"; }, false},
      {"other repository", [](auto& r) { r.modelRepo = "black-forest-labs/FLUX.2-klein-4b"; }, false},
      {"other revision", [](auto& r) { r.modelRevision = std::string(40, 'a'); }, false},
      {"upper-case pinned revision",
       [](auto& r) {
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF, and plain char may be signed.
         for (char& c : r.modelRevision) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"1024 x 1024", [](auto& r) { r.width = 1024, r.height = 1024; }, true},
      {"width 1000", [](auto& r) { r.width = 1000; }, false},
      {"height 1040", [](auto& r) { r.height = 1040; }, false},
      {"steps 8", [](auto& r) { r.steps = 8; }, true},
      {"steps 9", [](auto& r) { r.steps = 9; }, false},
      {"32 MiB", [](auto& r) { r.outputBytes = 33'554'432; }, true},
      {"32 MiB + 1", [](auto& r) { r.outputBytes = 33'554'433; }, false},
      {"no output", [](auto& r) { r.outputBytes = 0; }, false},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"negative duration", [](auto& r) { r.durationSeconds = -0.5; }, false},
      {"infinite duration", [](auto& r) { r.durationSeconds = INFINITY; }, false},
  };
  for (const auto& row : rows) {
    // Works on a copy, so base stays valid for the rows that follow.
    XPCMLXImageGenerationResponse response = base;
    row.change(response);
    EXPECT_EQ(testing::raisedCase<MLXImageGenerationError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(MLXImageGenerationError::malformedResponse))
        << row.name;
  }
}

TEST(XPCMLXImageGenerationResponseTest, PinnedRevisionIsFortyLowerHexDigits) {
  // Revisions are compared as exact text, so a pin typed in upper case or with a digit missing
  // would refuse the correct snapshot. This catches such a slip in the constant itself.
  EXPECT_TRUE(generation::isLowerHex(kFlux2PinnedRevision, 40));
}

TEST(XPCMLXImageGenerationContractErrorTest, Messages) {
  // The messages are listed in the order in which the enumerators are declared, so a new
  // enumerator needs its text at the matching place.
  testing::expectErrorMessages<MLXImageGenerationError>({
      "image generation XPC request is malformed",
      "image generation XPC request has an invalid task id",
      "image generation XPC runtime is not reviewed",
      "image generation model is not in the reviewed catalog",
      "image generation requires a bounded signed model manifest",
      "input_rejected: image prompt is empty or exceeds 16 KiB",
      "input_rejected: image size or steps are outside the reviewed bounds",
      "this computer does not have enough memory for the requested image size",
      "result_rejected: generated PNG exceeds 32 MiB",
      "isolated image generation worker returned an invalid response",
  });
}

}  // namespace flux_image_generation_contract_test
}  // namespace tolvane
