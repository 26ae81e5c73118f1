/*
 * Pins down the JSON form and the limits of the audio clean-up messages. The request tests feed
 * raw text to decode and compare the raised error, or its absence, with the table row; values JSON
 * cannot spell are built in memory and given to validate. The response tests start from one valid
 * reply per operation, change a single field and validate the result. The last test fixes the
 * error texts.
 */
#include "app/Execution/audio_processing_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace audio_processing_contract_test {

using AudioDSPError = XPCAudioDSPContractError;

// Covers both ends of each range, a value just outside each end, and the split between unreadable
// text and unacceptable values.
TEST(XPCAudioNormalizeRequestTest, DecodeRules) {
  // The target arrives as the integer -16 but lands in a double, so encoding writes it back as
  // -16.0. The text therefore changes in a round trip while the value stays equal.
  auto decoded = XPCAudioNormalizeRequest::decode(R"({"task_id":"t","target_lufs":-16,"true_peak_db":-1.5})");
  EXPECT_EQ(decoded, (XPCAudioNormalizeRequest{"t", -16, -1.5}));
  EXPECT_EQ(decoded.encode(), R"({"task_id":"t","target_lufs":-16.0,"true_peak_db":-1.5})");
  // An empty expected value means decode must not raise. Negative zero counts as the upper peak
  // limit 0 and passes. The "strength" key belongs to the other request, so it is an unknown key
  // here and makes the text malformed rather than invalid.
  struct Row {
    std::string data;
    std::optional<AudioDSPError> expected;
  } rows[] = {
      {R"({"task_id":"t","target_lufs":-36,"true_peak_db":-6})", std::nullopt},
      {R"({"task_id":"t","target_lufs":-8,"true_peak_db":0})", std::nullopt},
      {R"({"task_id":"t","target_lufs":-8,"true_peak_db":-0.0})", std::nullopt},
      {R"({"task_id":"t","target_lufs":-16,"true_peak_db":-1,"strength":1})", AudioDSPError::malformedRequest},
      {R"({"task_id":"t","target_lufs":"loud","true_peak_db":-1})", AudioDSPError::malformedRequest},
      {R"({"task_id":"t","target_lufs":-36.5,"true_peak_db":-1})", AudioDSPError::invalidInput},
      {R"({"task_id":"t","target_lufs":-7.9,"true_peak_db":-1})", AudioDSPError::invalidInput},
      {R"({"task_id":"t","target_lufs":-16,"true_peak_db":0.1})", AudioDSPError::invalidInput},
      {R"({"task_id":"t","target_lufs":-16,"true_peak_db":-6.1})", AudioDSPError::invalidInput},
      {R"({"task_id":"t.1","target_lufs":-16,"true_peak_db":-1})", AudioDSPError::invalidInput},
  };
  for (const auto& row : rows) {
    // The row's text is printed on failure, since the loop gives each row the same source
    // location.
    EXPECT_EQ(testing::raisedCase<AudioDSPError>([&] { XPCAudioNormalizeRequest::decode(row.data); }), row.expected) << row.data;
  }
  // JSON has no spelling for NaN, so this case cannot come through decode and calls validate
  // directly.
  EXPECT_EQ(testing::raisedCase<AudioDSPError>([] { XPCAudioNormalizeRequest{"t", NAN, -1}.validate(); }), AudioDSPError::invalidInput);
}

// The accepted strengths run from 0.1 to 3.0 inclusive: 0.09 and 3.01 are the nearest misses. An
// empty task id is a value error, not a malformed text.
TEST(XPCAudioDenoiseRequestTest, DecodeRules) {
  EXPECT_EQ(XPCAudioDenoiseRequest::decode(R"({"task_id":"t","strength":1.5})"), (XPCAudioDenoiseRequest{"t", 1.5}));
  struct Row {
    std::string data;
    std::optional<AudioDSPError> expected;
  } rows[] = {
      {R"({"task_id":"t","strength":0.1})", std::nullopt},
      {R"({"task_id":"t","strength":3.0})", std::nullopt},
      {R"({"task_id":"t","strength":1,"target_lufs":-16})", AudioDSPError::malformedRequest},
      {R"({"task_id":"t","strength":0.09})", AudioDSPError::invalidInput},
      {R"({"task_id":"t","strength":3.01})", AudioDSPError::invalidInput},
      {R"({"task_id":"","strength":1})", AudioDSPError::invalidInput},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<AudioDSPError>([&] { XPCAudioDenoiseRequest::decode(row.data); }), row.expected) << row.data;
  }
  // Infinity, like NaN, can reach the request in memory but not as a JSON number.
  EXPECT_EQ(testing::raisedCase<AudioDSPError>([] { XPCAudioDenoiseRequest{"t", INFINITY}.validate(); }), AudioDSPError::invalidInput);
}

// The padded bodies are otherwise valid, so length alone decides the outcome. Passing at the cap
// and failing one byte later shows that the limit is inclusive.
TEST(XPCAudioDSPRequestsTest, ByteCapsAtBoundary) {
  std::string normalize = R"({"task_id":"t","target_lufs":-16,"true_peak_db":-1})";
  EXPECT_NO_THROW(XPCAudioNormalizeRequest::decode(testing::paddedTo(normalize, 512)));
  EXPECT_EQ(testing::raisedCase<AudioDSPError>([&] { XPCAudioNormalizeRequest::decode(testing::paddedTo(normalize, 513)); }),
            AudioDSPError::malformedRequest);
  std::string denoise = R"({"task_id":"t","strength":1})";
  EXPECT_NO_THROW(XPCAudioDenoiseRequest::decode(testing::paddedTo(denoise, 256)));
  EXPECT_EQ(testing::raisedCase<AudioDSPError>([&] { XPCAudioDenoiseRequest::decode(testing::paddedTo(denoise, 257)); }),
            AudioDSPError::malformedRequest);
}

// The aggregate is filled by position, so reordering the struct's fields would silently shift
// these values. The figures agree with each other: from -23 LUFS to -16 LUFS takes a gain of 7 dB.
XPCAudioDSPResponse normalizeResponse() {
  return {"t", "audio_normalize", 1000, 0.5, 60, -23.0, -16.0, 7.0, false, -16.0, std::nullopt, std::nullopt};
}
// The five empty values skip the normalisation figures; the last two are the noise floor and the
// strength.
XPCAudioDSPResponse denoiseResponse() {
  return {"t", "accelerate_denoise", 1000, 0.5, 60, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, -60.0, 1.0};
}

TEST(XPCAudioDSPResponseTest, WritesOnlyPresentFigures) {
  // Absent figures are left out of the text instead of being written as null, and the keys follow
  // a fixed order.
  EXPECT_EQ(denoiseResponse().encode(),
            R"({"task_id":"t","operation":"accelerate_denoise","output_bytes":1000,"duration_seconds":0.5,)"
            R"("audio_seconds":60.0,"noise_floor_db":-60.0,"strength":1.0})");
  // Ten keys are the five common ones plus the five normalisation figures.
  EXPECT_EQ(json::parse(normalizeResponse().encode()).size(), 10u);
  EXPECT_EQ(XPCAudioDSPResponse::fromJson(json::parse(normalizeResponse().encode())), normalizeResponse());
  // A null figure reads the same as a missing one, so a sender that writes nulls still yields an
  // equal response.
  auto withNull = json::parse(normalizeResponse().encode());
  withNull["noise_floor_db"] = nullptr;
  EXPECT_EQ(XPCAudioDSPResponse::fromJson(withNull), normalizeResponse());
}

// Each row breaks at most one rule of an otherwise valid reply, so a failure points to that rule.
TEST(XPCAudioDSPResponseTest, Validation) {
  struct Row {
    const char* name;
    // A function pointer rather than a stored response: every row gets a newly built base, and no
    // change leaks into the next row.
    XPCAudioDSPResponse (*base)();
    std::function<void(XPCAudioDSPResponse&)> change;
    bool valid;
  } rows[] = {
      {"normalize", normalizeResponse, [](auto&) {}, true},
      {"denoise", denoiseResponse, [](auto&) {}, true},
      {"normalize without peak_limited", normalizeResponse, [](auto& r) { r.peakLimited.reset(); }, false},
      {"normalize with strength", normalizeResponse, [](auto& r) { r.strength = 1.0; }, false},
      {"normalize target -40", normalizeResponse, [](auto& r) { r.targetLufs = -40.0; }, false},
      {"normalize infinite gain", normalizeResponse, [](auto& r) { r.gainAppliedDb = INFINITY; }, false},
      {"denoise with peak_limited", denoiseResponse, [](auto& r) { r.peakLimited = false; }, false},
      {"denoise without noise floor", denoiseResponse, [](auto& r) { r.noiseFloorDb.reset(); }, false},
      {"denoise strength 3.01", denoiseResponse, [](auto& r) { r.strength = 3.01; }, false},
      {"operation in capitals", normalizeResponse, [](auto& r) { r.operation = "AUDIO_NORMALIZE"; }, false},
      {"audio 10800 s", denoiseResponse, [](auto& r) { r.audioSeconds = 10'800; }, true},
      {"audio 10800.5 s", denoiseResponse, [](auto& r) { r.audioSeconds = 10'800.5; }, false},
      {"output 0 bytes", denoiseResponse, [](auto& r) { r.outputBytes = 0; }, false},
      {"output 512 MiB", denoiseResponse, [](auto& r) { r.outputBytes = 536'870'912; }, true},
      {"output 512 MiB + 1", denoiseResponse, [](auto& r) { r.outputBytes = 536'870'913; }, false},
      {"negative duration", denoiseResponse, [](auto& r) { r.durationSeconds = -1; }, false},
      {"bad task id", denoiseResponse, [](auto& r) { r.taskID = "t.1"; }, false},
  };
  for (const auto& row : rows) {
    XPCAudioDSPResponse response = row.base();
    row.change(response);
    // Wrapping the error in std::optional gives both arms of the conditional a common type. All
    // broken rules share one error, so the row name is what identifies the failing case.
    EXPECT_EQ(testing::raisedCase<AudioDSPError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(AudioDSPError::malformedResponse))
        << row.name;
  }
}

// The texts stand in the order of the enumerators, so a new or moved error case needs the same
// change here.
TEST(XPCAudioDSPContractErrorTest, Messages) {
  testing::expectErrorMessages<AudioDSPError>({
      "Audio DSP XPC request is malformed",
      "Audio DSP XPC request has invalid input",
      "input_rejected: audio input exceeds the 512 MiB worker limit",
      "result_rejected: audio output exceeds the 512 MiB worker limit",
      "Audio DSP worker returned an invalid response",
      "Audio DSP worker failed",
  });
}

}  // namespace audio_processing_contract_test
}  // namespace tolvane
