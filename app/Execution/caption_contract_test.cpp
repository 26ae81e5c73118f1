/*
 * Pins the wire form and the limits of the image-caption request and response. The request goes
 * through decode(), which applies the key rules, the byte cap and the field limits together, and
 * through validate() on structs edited in memory, which isolates one limit at a time. The response
 * is parsed with fromJson() and checked by validate() in separate steps. The validation tables
 * start from a valid value, change one field and compare the outcome with an expected error, where
 * nullopt means that nothing was raised. The tests share no mutable state, so their order does not
 * matter.
 */
#include "app/Execution/caption_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace caption_contract_test {

using CoreMLVisionError = XPCCoreMLVisionContractError;

// Positional initialisation follows the field order of the struct, so moving a field there changes
// what these values mean. The two trailing {} leave maxPixels and residentIdleSeconds absent.
XPCCoreMLVisionRequest validRequest() { return {"t.1", "qwen2-vl", "{}", "Describe the image.", 128, 0.7, {}, {}}; }

TEST(XPCCoreMLVisionRequestTest, DecodesAndEncodes) {
  XPCCoreMLVisionRequest minimal = validRequest();
  // Compares exact text, so key order is part of the test. The two-byte manifest {} becomes e30=
  // in base64, and the absent optional fields leave no key behind, not even a null.
  EXPECT_EQ(minimal.encode(),
            R"({"task_id":"t.1","model_id":"qwen2-vl","signed_manifest_json":"e30=","prompt":"Describe the image.",)"
            R"("max_tokens":128,"temperature":0.7})");
  EXPECT_EQ(XPCCoreMLVisionRequest::decode(minimal.encode()), minimal);
  XPCCoreMLVisionRequest full = minimal;
  // 50'176 is the lowest accepted pixel limit, so this round trip also passes the validation
  // inside decode().
  full.maxPixels = 50'176;
  full.residentIdleSeconds = 600;
  EXPECT_EQ(XPCCoreMLVisionRequest::decode(full.encode()), full);
}

TEST(XPCCoreMLVisionRequestTest, DecodeKeyRules) {
  // The outer braces are left off so that rows can append keys before closing the object.
  // max_tokens and temperature sit at their lower limits, 16 and 0.
  const std::string base =
      R"("task_id":"t","model_id":"m","signed_manifest_json":"e30=","prompt":"p","max_tokens":16,"temperature":0)";
  // A null optional key counts as absent, while an unknown key, a missing required key or base64
  // without its padding (e30 for e30=) is malformedRequest. An empty manifest string is valid
  // base64 for zero bytes, so it gets past decoding and fails the later field check as
  // invalidManifest.
  struct Row {
    std::string data;
    std::optional<CoreMLVisionError> expected;
  } rows[] = {
      {"{" + base + "}", std::nullopt},
      {"{" + base + R"(,"max_pixels":null,"resident_idle_seconds":null})", std::nullopt},
      {"{" + base + R"(,"max_pixels":50176})", std::nullopt},
      {"{" + base + R"(,"top_p":0.9})", CoreMLVisionError::malformedRequest},
      {R"({"task_id":"t","model_id":"m","signed_manifest_json":"e30=","prompt":"p","max_tokens":16})",
       CoreMLVisionError::malformedRequest},
      {R"({"task_id":"t","model_id":"m","signed_manifest_json":"e30","prompt":"p","max_tokens":16,"temperature":0})",
       CoreMLVisionError::malformedRequest},
      {R"({"task_id":"t","model_id":"m","signed_manifest_json":"","prompt":"p","max_tokens":16,"temperature":0})",
       CoreMLVisionError::invalidManifest},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<CoreMLVisionError>([&] { XPCCoreMLVisionRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCCoreMLVisionRequestTest, ValidationAtItsBoundaries) {
  // The limits are inclusive, hence the pairs such as 512 and 513 tokens. Negative zero passes
  // because it compares equal to 0. NaN needs its own row: it is neither below 0 nor above 2, so a
  // plain pair of range comparisons would let it through.
  struct Row {
    const char* name;
    std::function<void(XPCCoreMLVisionRequest&)> change;
    std::optional<CoreMLVisionError> expected;
  } rows[] = {
      {"task id of 160", [](auto& r) { r.taskID = std::string(160, 'a'); }, std::nullopt},
      {"task id of 161", [](auto& r) { r.taskID = std::string(161, 'a'); }, CoreMLVisionError::invalidTaskID},
      {"bad model id", [](auto& r) { r.modelID = "qwen/vl"; }, CoreMLVisionError::invalidModelID},
      {"manifest of 2 MiB", [](auto& r) { r.signedManifestJSON.assign(2'097'152, 'm'); }, std::nullopt},
      {"manifest over 2 MiB", [](auto& r) { r.signedManifestJSON.assign(2'097'153, 'm'); }, CoreMLVisionError::invalidManifest},
      {"blank prompt", [](auto& r) { r.prompt = " \n\t "; }, CoreMLVisionError::invalidControls},
      {"prompt 16384 bytes with spaces", [](auto& r) { r.prompt = " " + std::string(16'382, 'p') + " "; }, std::nullopt},
      {"prompt 16385 bytes", [](auto& r) { r.prompt = std::string(16'385, 'p'); }, CoreMLVisionError::invalidControls},
      {"max tokens 16", [](auto& r) { r.maxTokens = 16; }, std::nullopt},
      {"max tokens 512", [](auto& r) { r.maxTokens = 512; }, std::nullopt},
      {"max tokens 15", [](auto& r) { r.maxTokens = 15; }, CoreMLVisionError::invalidControls},
      {"max tokens 513", [](auto& r) { r.maxTokens = 513; }, CoreMLVisionError::invalidControls},
      {"temperature 0", [](auto& r) { r.temperature = 0; }, std::nullopt},
      {"temperature -0", [](auto& r) { r.temperature = -0.0; }, std::nullopt},
      {"temperature 2", [](auto& r) { r.temperature = 2; }, std::nullopt},
      {"temperature 2.0000001", [](auto& r) { r.temperature = 2.0000001; }, CoreMLVisionError::invalidControls},
      {"temperature -0.1", [](auto& r) { r.temperature = -0.1; }, CoreMLVisionError::invalidControls},
      {"temperature NaN", [](auto& r) { r.temperature = NAN; }, CoreMLVisionError::invalidControls},
      {"max pixels 50176", [](auto& r) { r.maxPixels = 50'176; }, std::nullopt},
      {"max pixels 3211264", [](auto& r) { r.maxPixels = 3'211'264; }, std::nullopt},
      {"max pixels 50175", [](auto& r) { r.maxPixels = 50'175; }, CoreMLVisionError::invalidControls},
      {"max pixels 3211265", [](auto& r) { r.maxPixels = 3'211'265; }, CoreMLVisionError::invalidControls},
      {"resident 0", [](auto& r) { r.residentIdleSeconds = 0; }, std::nullopt},
      {"resident 86400", [](auto& r) { r.residentIdleSeconds = 86'400; }, std::nullopt},
      {"resident -1", [](auto& r) { r.residentIdleSeconds = -1; }, CoreMLVisionError::invalidControls},
      {"resident 86401", [](auto& r) { r.residentIdleSeconds = 86'401; }, CoreMLVisionError::invalidControls},
  };
  for (const auto& row : rows) {
    // A new request for each row keeps one row's change from causing the next row's error.
    XPCCoreMLVisionRequest request = validRequest();
    row.change(request);
    EXPECT_EQ(testing::raisedCase<CoreMLVisionError>([&] { request.validate(); }), row.expected) << row.name;
  }
}

TEST(XPCCoreMLVisionRequestTest, ByteCapAtBoundary) {
  std::string body = validRequest().encode();
  // Padding brings the same body to exactly kMaxRequestBytes, and it must still decode to the
  // original values. One byte more is reported as malformedRequest, not as inputTooLarge.
  EXPECT_EQ(XPCCoreMLVisionRequest::decode(testing::paddedTo(body, 2'129'920)).maxTokens, 128);
  EXPECT_EQ(testing::raisedCase<CoreMLVisionError>([&] { XPCCoreMLVisionRequest::decode(testing::paddedTo(body, 2'129'921)); }),
            CoreMLVisionError::malformedRequest);
}

TEST(XPCCoreMLVisionResponseTest, EncodesAndValidates) {
  XPCCoreMLVisionResponse base{"t.1", "qwen2-vl", R"({"captions":["a cat"]})", 2.0, 1, 300, 12, std::nullopt};
  // The result is carried as an escaped JSON string, not as a nested object, and a whole duration
  // keeps its fraction as 2.0.
  EXPECT_EQ(base.encode(),
            R"({"task_id":"t.1","model_id":"qwen2-vl","inline_result_json":"{\"captions\":[\"a cat\"]}",)"
            R"("duration_seconds":2.0,"image_count":1,"prompt_tokens":300,"completion_tokens":12})");
  EXPECT_EQ(XPCCoreMLVisionResponse::fromJson(json::parse(base.encode())), base);
  XPCCoreMLVisionResponse hit = base;
  // residentHit is absent in base, so the round trip is run both without the key and with it.
  hit.residentHit = true;
  EXPECT_EQ(XPCCoreMLVisionResponse::fromJson(json::parse(hit.encode())), hit);

  // The text around the filler takes 8 bytes, 6 before it and 2 after, so the object is exactly
  // kMaxResultBytes long. The over-limit row appends a space, which leaves the JSON valid and
  // makes size the only reason to refuse it.
  std::string objectAtCap = "{\"p\":\"" + std::string(XPCCoreMLVisionResponse::kMaxResultBytes - 8, 'x') + "\"}";
  struct Row {
    const char* name;
    std::function<void(XPCCoreMLVisionResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"16 images", [](auto& r) { r.imageCount = 16; }, true},
      {"17 images", [](auto& r) { r.imageCount = 17; }, false},
      {"0 images", [](auto& r) { r.imageCount = 0; }, false},
      {"array result", [](auto& r) { r.inlineResultJSON = "[]"; }, false},
      {"result at 4 MiB", [&](auto& r) { r.inlineResultJSON = objectAtCap; }, true},
      {"result over 4 MiB", [&](auto& r) { r.inlineResultJSON = objectAtCap + " "; }, false},
      {"negative prompt tokens", [](auto& r) { r.promptTokens = -1; }, false},
      {"negative completion tokens", [](auto& r) { r.completionTokens = -1; }, false},
      {"negative duration", [](auto& r) { r.durationSeconds = -1; }, false},
      {"bad model id", [](auto& r) { r.modelID = ""; }, false},
      {"bad task id", [](auto& r) { r.taskID = "a b"; }, false},
  };
  for (const auto& row : rows) {
    XPCCoreMLVisionResponse response = base;
    row.change(response);
    // A response has one failure case: bad ids and an oversized result also give
    // malformedResponse, not the more specific cases of the enum.
    EXPECT_EQ(testing::raisedCase<CoreMLVisionError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(CoreMLVisionError::malformedResponse))
        << row.name;
  }
}

TEST(XPCCoreMLVisionContractErrorTest, Messages) {
  // The messages stand in the declaration order of the enum, so a new case needs its text at the
  // same position here.
  testing::expectErrorMessages<CoreMLVisionError>({
      "XPC image-caption request is malformed",
      "XPC image-caption request has an invalid task id",
      "XPC image-caption request has an invalid model id",
      "XPC image-caption request requires a bounded signed model manifest",
      "input_rejected: image-caption controls are invalid",
      "input_rejected: image-caption input exceeds the 100 MiB worker limit",
      "input_rejected: image-caption input is invalid",
      "result_rejected: image-caption response exceeds 4 MiB",
      "isolated image-caption worker returned an invalid response",
  });
}

}  // namespace caption_contract_test
}  // namespace tolvane
