/*
 * Pins the wire text, the limits and the error cases of the image generation request and response.
 * The tests start from validRequest or validResponse, change what a row is about and compare the
 * raised case with the expected one. Request rows edit the JSON tree and go through decode, which
 * lets them hold values the record cannot store; response rows edit the record and call validate.
 * Separate tests push the byte caps to their last legal size and one byte beyond.
 */
#include "app/Execution/image_generation_contract.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace image_generation_contract_test {

using ImageGenerationError = XPCImageGenerationContractError;
using contracts::Json;

// The fields are filled by position in declaration order, so a member inserted in the middle of
// the struct shifts the values here. The manifest "{}" is raw bytes and appears on the wire as
// "e30=".
XPCImageGenerationRequest validRequest() {
  return {"task.1", "sd_mlx", "sdxl-turbo", "{}", "a red fox", "", 4, 42, 512, 512};
}

TEST(XPCImageGenerationRequestTest, EncodesEveryKeyAndDecodesBack) {
  XPCImageGenerationRequest r = validRequest();
  // Compares the whole text, so the order of the keys is pinned too, and an empty negative prompt
  // must still be written, since decode refuses a request without that key.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"task.1","runtime_id":"sd_mlx","model_id":"sdxl-turbo","signed_manifest_json":"e30=",)"
            R"("prompt":"a red fox","negative_prompt":"","steps":4,"seed":42,"width":512,"height":512})");
  EXPECT_EQ(XPCImageGenerationRequest::decode(r.encode()), r);

  // Puts the seed at the top of its range and steps at 50. The seed 18,446,744,073,709,551,615
  // does not fit a signed 64-bit integer and a double would round it to 2^64, so this round trip
  // fails if the codec passes through either.
  XPCImageGenerationRequest full{"t", "mlx_image", "m", "manifest", "p", "blurry", 50,
                                 std::numeric_limits<std::uint64_t>::max(), 1024, 256};
  EXPECT_EQ(XPCImageGenerationRequest::decode(full.encode()), full);
}

// Rows up to the manifest that is not base64 concern form and give malformedRequest when they
// fail; later failing rows have readable values that break a rule and give the case of their
// field. The length row makes 160 characters from "a." and 158 more, the longest id taken here,
// and 161 is refused. The row with three faults fixes the order of the checks: the task id is
// reported although runtime and steps are wrong as well.
TEST(XPCImageGenerationRequestTest, DecodeRules) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::optional<ImageGenerationError> expected;
  } rows[] = {
      {"minimal", [](Json&) {}, std::nullopt},
      {"mlx_image runtime", [](Json& o) { o["runtime_id"] = "mlx_image"; }, std::nullopt},
      {"seed 0", [](Json& o) { o["seed"] = 0; }, std::nullopt},
      {"seed 2^64-1", [](Json& o) { o["seed"] = std::numeric_limits<std::uint64_t>::max(); }, std::nullopt},
      {"seed -1", [](Json& o) { o["seed"] = -1; }, ImageGenerationError::malformedRequest},
      {"seed 2^64", [](Json& o) { o["seed"] = 18446744073709551616.0; }, ImageGenerationError::malformedRequest},
      {"seed 2.5", [](Json& o) { o["seed"] = 2.5; }, ImageGenerationError::malformedRequest},
      {"steps as text", [](Json& o) { o["steps"] = "4"; }, ImageGenerationError::malformedRequest},
      {"no negative prompt", [](Json& o) { o.erase("negative_prompt"); }, ImageGenerationError::malformedRequest},
      {"null negative prompt", [](Json& o) { o["negative_prompt"] = nullptr; }, ImageGenerationError::malformedRequest},
      {"extra key", [](Json& o) { o["guidance_scale"] = 7.5; }, ImageGenerationError::malformedRequest},
      {"manifest not base64", [](Json& o) { o["signed_manifest_json"] = "e3$="; }, ImageGenerationError::malformedRequest},
      {"task id 160 with dot", [](Json& o) { o["task_id"] = "a." + std::string(158, 'b'); }, std::nullopt},
      {"task id 161", [](Json& o) { o["task_id"] = std::string(161, 'a'); }, ImageGenerationError::invalidTaskID},
      {"task id with newline", [](Json& o) { o["task_id"] = "task\n"; }, ImageGenerationError::invalidTaskID},
      {"task id first of many faults",
       [](Json& o) { o["task_id"] = ""; o["runtime_id"] = "x"; o["steps"] = 0; }, ImageGenerationError::invalidTaskID},
      {"runtime in other case", [](Json& o) { o["runtime_id"] = "SD_MLX"; }, ImageGenerationError::invalidRuntime},
      {"model id with slash", [](Json& o) { o["model_id"] = "org/model"; }, ImageGenerationError::invalidModel},
      {"empty manifest", [](Json& o) { o["signed_manifest_json"] = ""; }, ImageGenerationError::invalidManifest},
      {"empty prompt", [](Json& o) { o["prompt"] = ""; }, ImageGenerationError::invalidPrompt},
      {"NUL in prompt", [](Json& o) { o["prompt"] = std::string("a\0b", 3); }, ImageGenerationError::invalidPrompt},
      {"NUL in negative prompt", [](Json& o) { o["negative_prompt"] = std::string("\0", 1); }, ImageGenerationError::invalidPrompt},
      {"steps 1", [](Json& o) { o["steps"] = 1; }, std::nullopt},
      {"steps 50", [](Json& o) { o["steps"] = 50; }, std::nullopt},
      {"steps 0", [](Json& o) { o["steps"] = 0; }, ImageGenerationError::invalidControls},
      {"steps 51", [](Json& o) { o["steps"] = 51; }, ImageGenerationError::invalidControls},
      {"1024 x 256", [](Json& o) { o["width"] = 1024; o["height"] = 256; }, std::nullopt},
      {"256 x 1024", [](Json& o) { o["width"] = 256; o["height"] = 1024; }, std::nullopt},
      {"width 1088", [](Json& o) { o["width"] = 1088; }, ImageGenerationError::invalidControls},
      {"width 192", [](Json& o) { o["width"] = 192; }, ImageGenerationError::invalidControls},
      {"width 300", [](Json& o) { o["width"] = 300; }, ImageGenerationError::invalidControls},
      {"height 1088", [](Json& o) { o["height"] = 1088; }, ImageGenerationError::invalidControls},
      {"height 192", [](Json& o) { o["height"] = 192; }, ImageGenerationError::invalidControls},
      {"height 300", [](Json& o) { o["height"] = 300; }, ImageGenerationError::invalidControls},
  };
  for (const auto& row : rows) {
    // Starts from the tree rather than the record, because values such as steps "4" or seed -1
    // could not be put into the typed fields.
    Json object = validRequest().toJson();
    row.change(object);
    // Dumped directly, so the edited tree reaches decode as it stands and does not pass through
    // the record's own encoding.
    std::string data = json::dump(object);
    EXPECT_EQ(testing::raisedCase<ImageGenerationError>([&] { XPCImageGenerationRequest::decode(data); }), row.expected) << row.name;
  }
}

// These texts end as malformedRequest before a field rule is reported, whether the text is empty,
// not JSON at all or of the wrong shape.
TEST(XPCImageGenerationRequestTest, RefusesWhatIsNotOneObject) {
  for (std::string_view data : {"", "not json", "[]", R"({"task_id":"a","task_id":"b"})"}) {
    EXPECT_EQ(testing::raisedCase<ImageGenerationError>([&] { XPCImageGenerationRequest::decode(data); }), ImageGenerationError::malformedRequest)
        << data;
  }
}

// Two caps work independently: decode limits the size of the whole text, and validate limits the
// manifest and the prompts by their own bytes.
TEST(XPCImageGenerationRequestTest, CapsAtTheirBoundaries) {
  std::string body = validRequest().encode();
  // The padding leaves the decoded record unchanged, so the two calls differ in length alone.
  // Exactly 2,260,992 bytes pass and one more is refused.
  EXPECT_EQ(XPCImageGenerationRequest::decode(testing::paddedTo(body, 2'260'992)), validRequest());
  EXPECT_EQ(testing::raisedCase<ImageGenerationError>([&] { XPCImageGenerationRequest::decode(testing::paddedTo(body, 2'260'993)); }),
            ImageGenerationError::malformedRequest);

  XPCImageGenerationRequest r = validRequest();
  // 2,097,152 bytes are 2 MiB, the longest manifest validate takes. In base64 they become 699,051
  // groups of four, 2,796,204 characters, which is above the 2,260,992 bytes decode allows; the
  // same record therefore passes validate and fails decode.
  r.signedManifestJSON.assign(2'097'152, 'm');
  EXPECT_NO_THROW(r.validate());
  // In base64 the largest manifest makes the whole text larger than the byte cap.
  EXPECT_EQ(testing::raisedCase<ImageGenerationError>([&] { XPCImageGenerationRequest::decode(r.encode()); }), ImageGenerationError::malformedRequest);
  // One byte over the manifest's own cap, now seen by validate without any encoding.
  r.signedManifestJSON.push_back('m');
  EXPECT_EQ(testing::raisedCase<ImageGenerationError>([&] { r.validate(); }), ImageGenerationError::invalidManifest);

  // Prompts count UTF-8 bytes: 16,384 four-byte characters fill the cap.
  std::string fullPrompt;
  // U+1F98A takes four bytes in UTF-8, so 16,384 of them make 65,536 bytes.
  for (int i = 0; i < 16'384; ++i) fullPrompt += "\U0001F98A";
  // An assertion that stops the test, because the boundary checks below mean nothing if the
  // literal was not encoded as UTF-8.
  ASSERT_EQ(fullPrompt.size(), 65'536u);
  // The negative prompt has the same upper cap as the prompt, and both report invalidPrompt, so
  // one body tests the two.
  for (bool negative : {false, true}) {
    XPCImageGenerationRequest p = validRequest();
    (negative ? p.negativePrompt : p.prompt) = fullPrompt;
    EXPECT_EQ(XPCImageGenerationRequest::decode(p.encode()), p);
    (negative ? p.negativePrompt : p.prompt) += "x";
    // Adding "x" makes 65,537 bytes. The text is still far below the request cap, so the prompt
    // rule is what refuses it and not malformedRequest.
    EXPECT_EQ(testing::raisedCase<ImageGenerationError>([&] { XPCImageGenerationRequest::decode(p.encode()); }), ImageGenerationError::invalidPrompt);
  }
}

// Filled by position: after the 40-character revision come width, height, steps, seed, output
// bytes and duration. The revision has the exact length the rules ask for, so rows can break it by
// one character.
XPCImageGenerationResponse validResponse() {
  return {"task.1", "sd_mlx", "sdxl-turbo", "stabilityai/sdxl-turbo", std::string(40, 'a'), 512, 512, 4, 42, 1000,
          2.5};
}

// The response repeats the job's runtime, model, size and steps, and they are held to the same
// bounds as in a request. Any fault gives malformedResponse, so the rows need just a flag for
// validity. An output of zero bytes is refused, while a duration of zero is accepted.
TEST(XPCImageGenerationResponseTest, EncodesAndValidates) {
  XPCImageGenerationResponse base = validResponse();
  EXPECT_EQ(base.encode(),
            R"({"task_id":"task.1","runtime_id":"sd_mlx","model_id":"sdxl-turbo","model_repo":"stabilityai/sdxl-turbo",)"
            R"("model_revision":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","width":512,"height":512,"steps":4,"seed":42,)"
            R"("output_bytes":1000,"duration_seconds":2.5})");
  // Reads the response with decodeStandard, where requests go through decodeStrict.
  EXPECT_EQ(contracts::decodeStandard<XPCImageGenerationResponse>(base.encode(), ImageGenerationError::malformedResponse), base);

  struct Row {
    const char* name;
    std::function<void(XPCImageGenerationResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"mlx_image runtime", [](auto& r) { r.runtimeID = "mlx_image"; }, true},
      {"other runtime", [](auto& r) { r.runtimeID = "mlx_image_gen"; }, false},
      {"bad task id", [](auto& r) { r.taskID = "t\n"; }, false},
      {"bad model id", [](auto& r) { r.modelID = "a b"; }, false},
      {"repo without slash", [](auto& r) { r.modelRepo = "sdxl-turbo"; }, false},
      {"repo with two slashes", [](auto& r) { r.modelRepo = "a/b/c"; }, false},
      {"repo without owner", [](auto& r) { r.modelRepo = "/b"; }, false},
      {"repo without name", [](auto& r) { r.modelRepo = "a/"; }, false},
      {"upper-case revision", [](auto& r) { r.modelRevision = std::string(40, 'A'); }, false},
      {"short revision", [](auto& r) { r.modelRevision = std::string(39, 'a'); }, false},
      {"revision with newline", [](auto& r) { r.modelRevision = std::string(40, 'a') + "\n"; }, false},
      {"1024 x 256", [](auto& r) { r.width = 1024, r.height = 256; }, true},
      {"width 1088", [](auto& r) { r.width = 1088; }, false},
      {"height 192", [](auto& r) { r.height = 192; }, false},
      {"steps 50", [](auto& r) { r.steps = 50; }, true},
      {"steps 51", [](auto& r) { r.steps = 51; }, false},
      {"steps 0", [](auto& r) { r.steps = 0; }, false},
      {"100 MiB", [](auto& r) { r.outputBytes = 104'857'600; }, true},
      {"100 MiB + 1", [](auto& r) { r.outputBytes = 104'857'601; }, false},
      {"no output", [](auto& r) { r.outputBytes = 0; }, false},
      {"duration 0", [](auto& r) { r.durationSeconds = 0; }, true},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"negative duration", [](auto& r) { r.durationSeconds = -1e-300; }, false},
      {"NaN duration", [](auto& r) { r.durationSeconds = NAN; }, false},
  };
  for (const auto& row : rows) {
    // Copied for every row, so the changes do not add up.
    XPCImageGenerationResponse response = base;
    row.change(response);
    EXPECT_EQ(testing::raisedCase<ImageGenerationError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(ImageGenerationError::malformedResponse))
        << row.name;
  }
}

// JSON has no way to write infinity, so encode throws the JSON library's error and not a contract
// case. A caller that wants malformedResponse has to call validate first.
TEST(XPCImageGenerationResponseTest, EncodingRefusesNonFiniteDuration) {
  XPCImageGenerationResponse r = validResponse();
  r.durationSeconds = INFINITY;
  EXPECT_THROW(r.encode(), json::JsonError);
}

// A text changed in errorDescription has to be changed here as well.
TEST(XPCImageGenerationContractErrorTest, Messages) {
  testing::expectErrorMessages<ImageGenerationError>({
      "image generation XPC request is malformed",
      "image generation XPC request has an invalid task id",
      "image generation XPC runtime is not reviewed",
      "image generation model is not in the reviewed catalog",
      "image generation requires a bounded signed model manifest",
      "input_rejected: image prompt is empty or exceeds 64 KiB",
      "image generation controls are outside the reviewed bounds",
      "result_rejected: generated PNG exceeds 100 MiB",
      "isolated image generation worker returned an invalid response",
  });
}

}  // namespace image_generation_contract_test
}  // namespace tolvane
