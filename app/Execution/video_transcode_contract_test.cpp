/*
 * Checks the transcode job contract: its JSON form, its limits, the optional bit rate and the
 * error texts. Raw JSON goes through decode to show which error each bad request raises. Responses
 * are checked in two ways, by a round trip through encode and fromJson, and by changing one good
 * record and calling validate. Size and rate limits are tried at the last accepted value and the
 * first refused one.
 */
#include "app/Execution/video_transcode_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace video_transcode_contract_test {

using VTTranscodeError = XPCVTTranscodeContractError;

TEST(XPCVTTranscodeRequestTest, DecodesAndEncodes) {
  auto request = XPCVTTranscodeRequest::decode(R"({"task_id":"t1","codec":"hevc","bitrate_kbps":8000})");
  // Aggregate initialisation follows the order of the members, so reordering the struct would
  // change what this expects.
  EXPECT_EQ(request, (XPCVTTranscodeRequest{"t1", "hevc", 8000}));
  EXPECT_EQ(request.encode(), R"({"task_id":"t1","codec":"hevc","bitrate_kbps":8000})");
}

TEST(XPCVTTranscodeRequestTest, DecodeRefusals) {
  // An expected value of nullopt means that decode accepts the text. The first two rows sit on the
  // ends of the rate range, 250 and 100,000. "prores" without a rate is malformed because the key
  // is missing, while "prores" at 249 is well formed but out of range. The last row has a bad id,
  // codec and rate together, and must report the id.
  struct Row {
    std::string data;
    std::optional<VTTranscodeError> expected;
  } rows[] = {
      {R"({"task_id":"t","codec":"h264","bitrate_kbps":250})", std::nullopt},
      {R"({"task_id":"t","codec":"prores","bitrate_kbps":100000})", std::nullopt},
      {R"({"task_id":"t","codec":"prores"})", VTTranscodeError::malformedRequest},
      {R"({"task_id":"t","codec":"h264","bitrate_kbps":1000,"width":640})", VTTranscodeError::malformedRequest},
      {R"({"task_id":"t","codec":"h264","bitrate_kbps":1000.5})", VTTranscodeError::malformedRequest},
      {R"({"task_id":"t","codec":"H264","bitrate_kbps":1000})", VTTranscodeError::invalidInput},
      {R"({"task_id":"t","codec":"h264","bitrate_kbps":249})", VTTranscodeError::invalidInput},
      {R"({"task_id":"t","codec":"h264","bitrate_kbps":100001})", VTTranscodeError::invalidInput},
      {R"({"task_id":"t","codec":"prores","bitrate_kbps":249})", VTTranscodeError::invalidInput},
      {R"({"task_id":"t.x","codec":"vp9","bitrate_kbps":1})", VTTranscodeError::invalidTaskID},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<VTTranscodeError>([&] { XPCVTTranscodeRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCVTTranscodeRequestTest, ByteCapAtBoundary) {
  std::string body = R"({"task_id":"t","codec":"h264","bitrate_kbps":1000})";
  // The request still decodes at exactly 512 bytes, which shows that the padding itself does no
  // harm; the next check adds one byte and expects a refusal.
  EXPECT_EQ(XPCVTTranscodeRequest::decode(testing::paddedTo(body, 512)).bitrateKbps, 1000);
  EXPECT_EQ(testing::raisedCase<VTTranscodeError>([&] { XPCVTTranscodeRequest::decode(testing::paddedTo(body, 513)); }),
            VTTranscodeError::malformedRequest);
}

TEST(XPCVTTranscodeResponseTest, OptionalBitrateOnTheWire) {
  XPCVTTranscodeResponse prores{"t1", "prores", std::nullopt, 10, 2.0, 0.5};
  // The bitrate_kbps key must be absent here, not written as null.
  EXPECT_EQ(prores.encode(),
            R"({"task_id":"t1","codec":"prores","output_bytes":10,"output_seconds":2.0,"duration_seconds":0.5})");
  EXPECT_EQ(XPCVTTranscodeResponse::fromJson(json::parse(prores.encode())), prores);
  // Null is accepted on input although encode does not write it. The whole number 2 for
  // output_seconds must also read as the double 2.0, or the comparison below would fail.
  auto withNull = XPCVTTranscodeResponse::fromJson(json::parse(
      R"({"task_id":"t1","codec":"prores","bitrate_kbps":null,"output_bytes":10,"output_seconds":2,"duration_seconds":0.5})"));
  EXPECT_EQ(withNull, prores);
  // Covers the other case, where the rate is present and must survive the round trip.
  XPCVTTranscodeResponse h264{"t1", "h264", 3000, 10, 2.0, 0.5};
  EXPECT_EQ(XPCVTTranscodeResponse::fromJson(json::parse(h264.encode())), h264);
}

TEST(XPCVTTranscodeResponseTest, Validation) {
  // The base is valid as it stands, so a refusal in a later row comes from that row's change. The
  // "prores with bit rate" row changes only the codec and keeps the rate of 3000, whereas the row
  // before it clears the rate as well.
  XPCVTTranscodeResponse base{"t1", "h264", 3000, 10, 2.0, 0.5};
  struct Row {
    const char* name;
    std::function<void(XPCVTTranscodeResponse&)> change;
    bool valid;
  } rows[] = {
      {"h264 with bit rate", [](auto&) {}, true},
      {"prores without bit rate", [](auto& r) { r.codec = "prores", r.bitrateKbps.reset(); }, true},
      {"prores with bit rate", [](auto& r) { r.codec = "prores"; }, true},
      {"h264 without bit rate", [](auto& r) { r.bitrateKbps.reset(); }, false},
      {"bit rate 249", [](auto& r) { r.bitrateKbps = 249; }, false},
      {"bit rate 100001", [](auto& r) { r.bitrateKbps = 100'001; }, false},
      {"unknown codec", [](auto& r) { r.codec = "vp9"; }, false},
      {"output 0 bytes", [](auto& r) { r.outputBytes = 0; }, false},
      {"output 4 GiB", [](auto& r) { r.outputBytes = 4'294'967'296; }, true},
      {"output 4 GiB + 1", [](auto& r) { r.outputBytes = 4'294'967'297; }, false},
      {"negative output seconds", [](auto& r) { r.outputSeconds = -1; }, false},
      {"infinite duration", [](auto& r) { r.durationSeconds = INFINITY; }, false},
      {"bad task id", [](auto& r) { r.taskID = "a/b"; }, false},
  };
  for (const auto& row : rows) {
    // Changes apply to a copy, so rows do not depend on their order.
    XPCVTTranscodeResponse response = base;
    row.change(response);
    // Every bad row expects the same malformedResponse, so row.name in the failure message is what
    // tells them apart. Wrapping the enum value in std::optional gives both branches of the
    // conditional a common type.
    EXPECT_EQ(testing::raisedCase<VTTranscodeError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(VTTranscodeError::malformedResponse))
        << row.name;
  }
}

TEST(XPCVTTranscodeContractErrorTest, Messages) {
  // The entries follow the declaration order of the enumerators, so a new enumerator needs its
  // text at the matching place.
  testing::expectErrorMessages<VTTranscodeError>({
      "VideoToolbox transcode XPC request is malformed",
      "VideoToolbox transcode XPC request has an invalid task id",
      "VideoToolbox transcode XPC request has invalid input",
      "input_rejected: Video input exceeds the 2 GiB worker limit",
      "result_rejected: Video output exceeds the 4 GiB worker limit",
      "VideoToolbox transcode worker returned an invalid response",
      "VideoToolbox hardware encoder is unavailable",
      "VideoToolbox transcode worker failed",
  });
}

}  // namespace video_transcode_contract_test
}  // namespace tolvane
