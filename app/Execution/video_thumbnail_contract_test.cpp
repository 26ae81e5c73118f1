/*
 * Pins down the JSON form, the limits and the error texts of the thumbnail job contract. Request
 * tests feed raw JSON to decode and look at which error, if any, is raised. Response tests start
 * from one good record, change a single field and call validate. Limits are tried on both sides,
 * such as 20 and 21 thumbnails or 4,096 and 4,097 bytes.
 */
#include "app/Execution/video_thumbnail_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace video_thumbnail_contract_test {

using AVThumbnailError = XPCAVThumbnailContractError;

TEST(XPCAVThumbnailRequestTest, DecodesAndEncodes) {
  // The upper-case extension must come back unchanged: matching ignores case, but the stored value
  // stays as sent.
  auto request = XPCAVThumbnailRequest::decode(R"({"task_id":"t1","file_extension":"MOV","thumbnail_count":3})");
  EXPECT_EQ(request, (XPCAVThumbnailRequest{"t1", "MOV", 3}));
  EXPECT_EQ(request.encode(), R"({"task_id":"t1","file_extension":"MOV","thumbnail_count":3})");
}

TEST(XPCAVThumbnailRequestTest, DecodeRefusals) {
  // An expected value of nullopt means that decode raises nothing. Wrong shape, such as an extra
  // key, a missing key, 2.5 or "2" as the count, gives malformedRequest; a well-formed value
  // outside the rules gives invalidInput. The "t.1" row breaks all three fields and shows that the
  // task id is judged first. In the last row the raw literal keeps the backslash, so JSON decoding
  // is what produces the newline in the id.
  struct Row {
    std::string data;
    std::optional<AVThumbnailError> expected;
  } rows[] = {
      {R"({"task_id":"t","file_extension":"mp4","thumbnail_count":1})", std::nullopt},
      {R"({"task_id":"t","file_extension":"m4v","thumbnail_count":20})", std::nullopt},
      {R"({"task_id":"t","file_extension":"Mp4","thumbnail_count":2})", std::nullopt},
      {R"({"task_id":"t","file_extension":"mp4","thumbnail_count":2,"size":1})", AVThumbnailError::malformedRequest},
      {R"({"task_id":"t","file_extension":"mp4"})", AVThumbnailError::malformedRequest},
      {R"({"task_id":"t","file_extension":"mp4","thumbnail_count":2.5})", AVThumbnailError::malformedRequest},
      {R"({"task_id":"t","file_extension":"mp4","thumbnail_count":"2"})", AVThumbnailError::malformedRequest},
      {R"([{"task_id":"t"}])", AVThumbnailError::malformedRequest},
      {R"({"task_id":"t","file_extension":"mp4","thumbnail_count":0})", AVThumbnailError::invalidInput},
      {R"({"task_id":"t","file_extension":"mp4","thumbnail_count":21})", AVThumbnailError::invalidInput},
      {R"({"task_id":"t","file_extension":"mp4","thumbnail_count":-1})", AVThumbnailError::invalidInput},
      {R"({"task_id":"t","file_extension":".mov","thumbnail_count":2})", AVThumbnailError::invalidInput},
      {R"({"task_id":"t","file_extension":"avi","thumbnail_count":2})", AVThumbnailError::invalidInput},
      {R"({"task_id":"t","file_extension":"","thumbnail_count":2})", AVThumbnailError::invalidInput},
      {R"({"task_id":"t.1","file_extension":"avi","thumbnail_count":0})", AVThumbnailError::invalidTaskID},
      {R"({"task_id":"t\n","file_extension":"mp4","thumbnail_count":1})", AVThumbnailError::invalidTaskID},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<AVThumbnailError>([&] { XPCAVThumbnailRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCAVThumbnailRequestTest, ByteCapAtBoundary) {
  std::string body = R"({"task_id":"t","file_extension":"mp4","thumbnail_count":1})";
  // The padded text still decodes to a count of 1, so exactly 4,096 bytes is within the cap and
  // only the extra byte in the next check causes the refusal.
  EXPECT_EQ(XPCAVThumbnailRequest::decode(testing::paddedTo(body, 4'096)).thumbnailCount, 1);
  EXPECT_EQ(testing::raisedCase<AVThumbnailError>([&] { XPCAVThumbnailRequest::decode(testing::paddedTo(body, 4'097)); }),
            AVThumbnailError::malformedRequest);
}

TEST(XPCAVThumbnailResponseTest, EncodesAndValidates) {
  XPCAVThumbnailResponse base{"t1", R"({"frames":[]})", 0.5, 4};
  // The result document travels as a string inside the outer JSON, so its quotes are escaped.
  EXPECT_EQ(base.encode(), R"({"task_id":"t1","inline_result_json":"{\"frames\":[]}","duration_seconds":0.5,"thumbnail_count":4})");
  EXPECT_EQ(XPCAVThumbnailResponse::fromJson(json::parse(base.encode())), base);

  // Fills the cap with a three-byte character: 6,990,506 copies make 20,971,518 bytes, and the
  // append below adds the last two. A cap counted in characters would let the "one byte over" row
  // pass. The text is not JSON, yet its row expects success, so validate does not require the
  // result to parse.
  std::string multiByteAtCap;
  while (multiByteAtCap.size() + 3 <= XPCAVThumbnailResponse::kMaxResultBytes) multiByteAtCap += "\xE2\x82\xAC";
  multiByteAtCap.append(XPCAVThumbnailResponse::kMaxResultBytes - multiByteAtCap.size(), 'x');
  struct Row {
    const char* name;
    std::function<void(XPCAVThumbnailResponse&)> change;
    bool valid;
  } rows[] = {
      {"minimal", [](auto&) {}, true},
      {"20 thumbnails", [](auto& r) { r.thumbnailCount = 20; }, true},
      {"result at 20 MiB in UTF-8 bytes", [&](auto& r) { r.inlineResultJSON = multiByteAtCap; }, true},
      {"result one byte over", [&](auto& r) { r.inlineResultJSON = multiByteAtCap + "x"; }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"0 thumbnails", [](auto& r) { r.thumbnailCount = 0; }, false},
      {"21 thumbnails", [](auto& r) { r.thumbnailCount = 21; }, false},
      {"bad task id", [](auto& r) { r.taskID = ""; }, false},
      {"NaN duration", [](auto& r) { r.durationSeconds = std::nan(""); }, false},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    XPCAVThumbnailResponse response = base;
    row.change(response);
    // The enum value is wrapped in std::optional because nullopt and a bare enum value have no
    // common type for the conditional.
    EXPECT_EQ(testing::raisedCase<AVThumbnailError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(AVThumbnailError::malformedResponse))
        << row.name;
  }
}

TEST(XPCAVThumbnailContractErrorTest, Messages) {
  // The texts are listed in the order in which the enumerators are declared.
  testing::expectErrorMessages<AVThumbnailError>({
      "AV thumbnail XPC request is malformed",
      "AV thumbnail XPC request has an invalid task id",
      "AV thumbnail XPC request has an invalid video format or thumbnail count",
      "input_rejected: AV thumbnail input exceeds the 2 GiB worker limit",
      "AV thumbnail worker returned an invalid response",
  });
}

}  // namespace video_thumbnail_contract_test
}  // namespace tolvane
