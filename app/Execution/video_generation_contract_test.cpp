/*
 * Tests the video generation contract in three ways: exact encoded text, tables of small changes
 * to a valid record, and sizes exactly at and just past each limit. The request table edits JSON
 * and goes through decode(), so it can also cover wrong types and keys; the response table edits
 * the record and calls validate(). Both start from builder functions whose records must stay
 * valid, or rows would fail for a reason other than the one they name. An expected error without a
 * value means the input must be accepted.
 */
#include "app/Execution/video_generation_contract.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace video_generation_contract_test {

using VideoGenerationError = XPCVideoGenerationContractError;
using contracts::Json;

// Values are given in the field order of the struct. The size is valid because 832 is 26 x 32 and
// 480 is 15 x 32, which makes 399,360 pixels, and 49 frames because 48 is divisible by 4.
XPCVideoGenerationRequest validVideoRequest() {
  return {"task.1", "mlx_video", "wan2.2-ti2v-5b", "{}", "waves at dusk", "", 832, 480, 49, 30, 5.0, 11,
          std::nullopt};
}

TEST(XPCVideoGenerationRequestTest, EncodesAndDecodesBothForms) {
  XPCVideoGenerationRequest textToVideo = validVideoRequest();
  // The manifest "{}" appears as its base64 form e30=, the empty negative prompt is still written,
  // and source_image is missing altogether because the record has no image.
  EXPECT_EQ(textToVideo.encode(),
            R"({"task_id":"task.1","runtime_id":"mlx_video","model_id":"wan2.2-ti2v-5b","signed_manifest_json":"e30=",)"
            R"("prompt":"waves at dusk","negative_prompt":"","width":832,"height":480,"frames":49,"steps":30,)"
            R"("guidance_scale":5.0,"seed":11})");
  EXPECT_EQ(XPCVideoGenerationRequest::decode(textToVideo.encode()), textToVideo);

  XPCVideoGenerationRequest imageToVideo = validVideoRequest();
  imageToVideo.sourceImage = std::string("\xFF\xD8\xFF\xE0", 4);
  // The bytes FF D8 FF become "/9j/", and the single byte E0 that is left becomes "4A" with two
  // padding signs.
  EXPECT_EQ(json::parse(imageToVideo.encode())["source_image"], "/9j/4A==");
  EXPECT_EQ(XPCVideoGenerationRequest::decode(imageToVideo.encode()), imageToVideo);
}

TEST(XPCVideoGenerationRequestTest, DecodeRules) {
  struct Row {
    const char* name;
    // Edits the JSON and not the record, because a missing key, an extra key or text in place of a
    // number could not be held in the struct.
    std::function<void(Json&)> change;
    // A value of the wrong type is malformedRequest, while one of the right type but out of range
    // gets the error of its group. So frames 4.5 is malformed, but frames 6 is an integer and
    // gives invalidControls.
    std::optional<VideoGenerationError> expected;
  } rows[] = {
      {"minimal", [](Json&) {}, std::nullopt},
      {"null source image", [](Json& o) { o["source_image"] = nullptr; }, std::nullopt},
      {"source image", [](Json& o) { o["source_image"] = "AAAA"; }, std::nullopt},
      {"seed 0", [](Json& o) { o["seed"] = 0; }, std::nullopt},
      {"seed 2^64-1", [](Json& o) { o["seed"] = std::numeric_limits<std::uint64_t>::max(); }, std::nullopt},
      {"seed -1", [](Json& o) { o["seed"] = -1; }, VideoGenerationError::malformedRequest},
      {"frames 4.5", [](Json& o) { o["frames"] = 4.5; }, VideoGenerationError::malformedRequest},
      {"guidance as text", [](Json& o) { o["guidance_scale"] = "5"; }, VideoGenerationError::malformedRequest},
      {"source image not base64", [](Json& o) { o["source_image"] = "A"; }, VideoGenerationError::malformedRequest},
      {"no negative prompt", [](Json& o) { o.erase("negative_prompt"); }, VideoGenerationError::malformedRequest},
      {"no guidance", [](Json& o) { o.erase("guidance_scale"); }, VideoGenerationError::malformedRequest},
      {"extra key", [](Json& o) { o["fps"] = 24; }, VideoGenerationError::malformedRequest},
      {"task id 160 with dot", [](Json& o) { o["task_id"] = "." + std::string(159, 'v'); }, std::nullopt},
      {"task id 161", [](Json& o) { o["task_id"] = std::string(161, 'v'); }, VideoGenerationError::invalidTaskID},
      {"task id with newline", [](Json& o) { o["task_id"] = "v\n"; }, VideoGenerationError::invalidTaskID},
      {"runtime mlx_image", [](Json& o) { o["runtime_id"] = "mlx_image"; }, VideoGenerationError::invalidRuntime},
      {"runtime in other case", [](Json& o) { o["runtime_id"] = "MLX_video"; }, VideoGenerationError::invalidRuntime},
      {"model id with space", [](Json& o) { o["model_id"] = "wan 2.2"; }, VideoGenerationError::invalidModel},
      {"empty manifest", [](Json& o) { o["signed_manifest_json"] = ""; }, VideoGenerationError::invalidManifest},
      {"empty prompt", [](Json& o) { o["prompt"] = ""; }, VideoGenerationError::invalidPrompt},
      {"NUL in prompt", [](Json& o) { o["prompt"] = std::string("\0x", 2); }, VideoGenerationError::invalidPrompt},
      {"NUL in negative prompt", [](Json& o) { o["negative_prompt"] = std::string("x\0", 2); }, VideoGenerationError::invalidPrompt},
      {"bad geometry", [](Json& o) { o["frames"] = 6; }, VideoGenerationError::invalidControls},
      {"steps 1", [](Json& o) { o["steps"] = 1; }, std::nullopt},
      {"steps 50", [](Json& o) { o["steps"] = 50; }, std::nullopt},
      {"steps 0", [](Json& o) { o["steps"] = 0; }, VideoGenerationError::invalidControls},
      {"steps 51", [](Json& o) { o["steps"] = 51; }, VideoGenerationError::invalidControls},
      {"guidance 1", [](Json& o) { o["guidance_scale"] = 1; }, std::nullopt},
      {"guidance 10", [](Json& o) { o["guidance_scale"] = 10.0; }, std::nullopt},
      {"guidance 0.999", [](Json& o) { o["guidance_scale"] = 0.999; }, VideoGenerationError::invalidControls},
      {"guidance 10.001", [](Json& o) { o["guidance_scale"] = 10.001; }, VideoGenerationError::invalidControls},
      {"empty source image", [](Json& o) { o["source_image"] = ""; }, VideoGenerationError::invalidSourceImage},
      {"controls before source image",
       [](Json& o) { o["width"] = 224; o["source_image"] = ""; }, VideoGenerationError::invalidControls},
  };
  for (const auto& row : rows) {
    // Built anew for each row, so edits do not add up.
    Json object = validVideoRequest().toJson();
    row.change(object);
    // Going through text also shows that the seed 2^64-1 survives being written and parsed without
    // losing digits.
    std::string data = json::dump(object);
    EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { XPCVideoGenerationRequest::decode(data); }), row.expected) << row.name;
  }
}

TEST(XPCVideoGenerationRequestTest, NaNGuidanceFailsValidation) {
  XPCVideoGenerationRequest r = validVideoRequest();
  // Set on the record because JSON has no NaN. Plain tests such as x < 1 and x > 10 are both false
  // for NaN, so this pins that the range check refuses it.
  r.guidanceScale = NAN;
  EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { r.validate(); }), VideoGenerationError::invalidControls);
  // Encoding throws as well, so a NaN cannot end up in the request text.
  EXPECT_THROW(r.encode(), json::JsonError);
}

TEST(XPCVideoGenerationRequestTest, RefusesWhatIsNotOneObject) {
  // Covers empty text, broken text, valid JSON that is an array or a number, and an object that
  // repeats a key and lacks the required ones.
  for (std::string_view data : {"", "nope", "[]", "42", R"({"frames":5,"frames":9})"}) {
    EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { XPCVideoGenerationRequest::decode(data); }), VideoGenerationError::malformedRequest) << data;
  }
}

TEST(XPCVideoGenerationRequestTest, Geometry) {
  // Many refused rows break a single rule. 1312 is 41 x 32 and only too large, 224 is 7 x 32 and
  // only too small, and 720 is in range but not a multiple of 32. For frames, 1 and -3 satisfy the
  // division by 4, as 0 and -4 are divisible, so the lower bound alone refuses them; 125 is
  // stopped by the upper bound alone.
  struct Row {
    std::int64_t width, height, frames;
    bool valid;
  } rows[] = {
      {1280, 704, 49, true},    // exactly the pixel limit
      {1280, 736, 49, false},   // over the pixel limit
      {704, 1280, 49, true},    {1280, 256, 49, true},   {256, 256, 49, true},
      {1312, 256, 49, false},   {256, 1312, 49, false},  {720, 480, 49, false},
      {480, 720, 49, false},    {224, 480, 49, false},   {480, 224, 49, false},
      {832, 480, 5, true},      {832, 480, 9, true},     {832, 480, 121, true},
      {832, 480, 1, false},     {832, 480, 4, false},    {832, 480, 6, false},
      {832, 480, 120, false},   {832, 480, 125, false},  {832, 480, -3, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(XPCVideoGenerationRequest::validGeometry(row.width, row.height, row.frames), row.valid)
        << row.width << " x " << row.height << ", " << row.frames << " frames";
  }
}

TEST(XPCVideoGenerationRequestTest, CapsAtTheirBoundaries) {
  // The body is valid and short, so after padding only the total length can make a difference.
  std::string body = validVideoRequest().encode();
  EXPECT_EQ(XPCVideoGenerationRequest::decode(testing::paddedTo(body, 24'565'077)), validVideoRequest());
  EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { XPCVideoGenerationRequest::decode(testing::paddedTo(body, 24'565'078)); }),
            VideoGenerationError::malformedRequest);

  XPCVideoGenerationRequest r = validVideoRequest();
  // The largest image allowed takes 5,592,406 groups of four base64 characters, 22,369,624 in all,
  // which still fits under the cap of 24,565,077 bytes.
  r.sourceImage = std::string(16'777'216, 'i');
  EXPECT_EQ(XPCVideoGenerationRequest::decode(r.encode()), r);
  // With the largest manifest too, the base64 text is larger than the byte cap.
  r.signedManifestJSON.assign(2'097'152, 'm');
  // Each field is within its own limit, so the record is valid. Encoded, the manifest adds
  // 2,796,204 characters to the image's 22,369,624; the sum of 25,165,828 is over the cap, and
  // decode() refuses the text before any field is looked at.
  EXPECT_NO_THROW(r.validate());
  EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { XPCVideoGenerationRequest::decode(r.encode()); }), VideoGenerationError::malformedRequest);
  // One byte past the manifest limit. validate() is called directly because decode() would already
  // stop at the byte cap.
  r.signedManifestJSON.push_back('m');
  EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { r.validate(); }), VideoGenerationError::invalidManifest);

  XPCVideoGenerationRequest image = validVideoRequest();
  // One byte too many, yet the base64 text is no longer than for the largest allowed image, since
  // both need 5,592,406 groups. The text stays under the cap, so the image's own limit is what
  // fails.
  image.sourceImage = std::string(16'777'217, 'i');
  EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { XPCVideoGenerationRequest::decode(image.encode()); }),
            VideoGenerationError::invalidSourceImage);

  // Runs the same boundary for both prompts. The conditional in parentheses yields the chosen
  // field itself and not a copy, so assign and push_back change p.
  for (bool negative : {false, true}) {
    XPCVideoGenerationRequest p = validVideoRequest();
    (negative ? p.negativePrompt : p.prompt).assign(16'384, 'p');
    // 16,384 bytes are accepted; the byte added next must turn this into invalidPrompt.
    EXPECT_EQ(XPCVideoGenerationRequest::decode(p.encode()), p);
    (negative ? p.negativePrompt : p.prompt).push_back('p');
    EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { XPCVideoGenerationRequest::decode(p.encode()); }), VideoGenerationError::invalidPrompt);
  }
}

// Needs bytes to be at least 3: three filler bytes are then swapped for the three marker bytes and
// the length stays as asked. jpeg(4) gives FF D8 FF 11, the shortest keyframe that is accepted.
std::string jpeg(std::size_t bytes) {
  std::string data(bytes, '\x11');
  data.replace(0, 3, "\xFF\xD8\xFF");
  return data;
}

// Also filled by position. Repeated 'c' and 'e' are valid lower-case hex digits, so the revision
// and digest have the right form at 40 and 64 characters.
XPCVideoGenerationResponse validVideoResponse() {
  return {"task.1", "mlx_video", "wan2.2-ti2v-5b", "Wan-AI/Wan2.2-TI2V-5B", std::string(40, 'c'),
          832,      480,         49,               24,                      30,
          11,       false,       123'456,          std::string(64, 'e'),    {jpeg(4)},
          90.5};
}

TEST(XPCVideoGenerationResponseTest, EncodesAndDecodesBack) {
  XPCVideoGenerationResponse base = validVideoResponse();
  // The keyframe FF D8 FF 11 shows as "/9j/" followed by "EQ" and two padding signs.
  EXPECT_EQ(base.encode(),
            R"({"task_id":"task.1","runtime_id":"mlx_video","model_id":"wan2.2-ti2v-5b",)"
            R"("model_repo":"Wan-AI/Wan2.2-TI2V-5B","model_revision":"cccccccccccccccccccccccccccccccccccccccc",)"
            R"("width":832,"height":480,"frames":49,"fps":24,"steps":30,"seed":11,"image_conditioned":false,)"
            R"("output_bytes":123456,"output_sha256":")" +
                std::string(64, 'e') + R"(","keyframes_jpeg":["/9j/EQ=="],"duration_seconds":90.5})");
  EXPECT_EQ(contracts::decodeStandard<XPCVideoGenerationResponse>(base.encode(), VideoGenerationError::malformedResponse), base);

  Json badKeyframe = base.toJson();
  // The same keyframe without its padding. It must be refused, not quietly decoded.
  badKeyframe["keyframes_jpeg"] = Json::array({"/9j/EQ"});
  EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] {
              contracts::decodeStandard<XPCVideoGenerationResponse>(json::dump(badKeyframe), VideoGenerationError::malformedResponse);
            }),
            VideoGenerationError::malformedResponse);
}

TEST(XPCVideoGenerationResponseTest, Validates) {
  struct Row {
    const char* name;
    // Works on the record, so NaN and negative zero can be set directly. The rows on keyframes and
    // frames use 5 frames, the fewest allowed: 6 keyframes are then within the limit of 8, and
    // only the comparison with the frame count can refuse them.
    std::function<void(XPCVideoGenerationResponse&)> change;
    // When false, the expected error is malformedResponse, whichever field was changed.
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"image conditioned", [](auto& r) { r.imageConditioned = true; }, true},
      {"bad task id", [](auto& r) { r.taskID = "task/1"; }, false},
      {"other runtime", [](auto& r) { r.runtimeID = "mlx_image"; }, false},
      {"bad model id", [](auto& r) { r.modelID = ""; }, false},
      {"repo without slash", [](auto& r) { r.modelRepo = "Wan2.2"; }, false},
      {"upper-case revision", [](auto& r) { r.modelRevision = std::string(40, 'C'); }, false},
      {"bad geometry", [](auto& r) { r.frames = 48; }, false},
      {"1280 x 736", [](auto& r) { r.width = 1280, r.height = 736; }, false},
      {"fps 25", [](auto& r) { r.fps = 25; }, false},
      {"steps 51", [](auto& r) { r.steps = 51; }, false},
      {"512 MiB", [](auto& r) { r.outputBytes = 536'870'912; }, true},
      {"512 MiB + 1", [](auto& r) { r.outputBytes = 536'870'913; }, false},
      {"no output", [](auto& r) { r.outputBytes = 0; }, false},
      {"upper-case digest", [](auto& r) { r.outputSHA256 = std::string(64, 'E'); }, false},
      {"short digest", [](auto& r) { r.outputSHA256 = std::string(63, 'e'); }, false},
      {"no keyframes", [](auto& r) { r.keyframesJPEG.clear(); }, false},
      {"8 keyframes", [](auto& r) { r.keyframesJPEG.assign(8, jpeg(4)); }, true},
      {"9 keyframes", [](auto& r) { r.keyframesJPEG.assign(9, jpeg(4)); }, false},
      {"as many keyframes as frames", [](auto& r) { r.frames = 5, r.keyframesJPEG.assign(5, jpeg(4)); }, true},
      {"more keyframes than frames", [](auto& r) { r.frames = 5, r.keyframesJPEG.assign(6, jpeg(4)); }, false},
      {"3-byte keyframe", [](auto& r) { r.keyframesJPEG = {jpeg(4), "\xFF\xD8\xFF"}; }, false},
      {"keyframe FF D8 00", [](auto& r) { r.keyframesJPEG = {std::string("\xFF\xD8\x00\x00", 4)}; }, false},
      {"keyframes 147,456 bytes", [](auto& r) { r.keyframesJPEG = {jpeg(100'000), jpeg(47'456)}; }, true},
      {"keyframes 147,457 bytes", [](auto& r) { r.keyframesJPEG = {jpeg(100'000), jpeg(47'457)}; }, false},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"negative duration", [](auto& r) { r.durationSeconds = -1; }, false},
      {"NaN duration", [](auto& r) { r.durationSeconds = NAN; }, false},
  };
  for (const auto& row : rows) {
    // A new valid response for each row keeps the changes apart.
    XPCVideoGenerationResponse response = validVideoResponse();
    row.change(response);
    EXPECT_EQ(testing::raisedCase<VideoGenerationError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(VideoGenerationError::malformedResponse))
        << row.name;
  }
}

TEST(XPCVideoGenerationContractErrorTest, Messages) {
  // The texts follow the declaration order of the enum, so an error case added or moved there must
  // be matched here.
  testing::expectErrorMessages<VideoGenerationError>({
      "video generation XPC request is malformed",
      "video generation XPC request has an invalid task id",
      "video generation XPC runtime is not reviewed",
      "video generation model is not in the reviewed catalog",
      "video generation requires a bounded signed model manifest",
      "input_rejected: video prompt is empty or exceeds 16 KiB",
      "input_rejected: video size, frames, steps or guidance are outside the reviewed bounds",
      "input_rejected: source image is empty, undecodable or exceeds 16 MiB",
      "this computer does not have enough memory for the requested video size",
      "result_rejected: generated MP4 exceeds 512 MiB",
      "result_rejected: keyframes for the output safety scan could not be produced",
      "isolated video generation worker returned an invalid response",
  });
}

}  // namespace video_generation_contract_test
}  // namespace tolvane
