/*
 * Pins the JSON form and the limits of the image-filter request, its operations and its response.
 * Requests are fed in as text through filterRequest and decode, so parsing and the value rules run
 * together, while operations and responses are built as records and handed straight to validate.
 * The tables name the expected error case, or nullopt where nothing may be raised, and
 * testing::raisedCase turns the outcome of a call into that form. Response rows change one field
 * of a copy of a known good record, so a failure points at that field.
 */
#include "app/Execution/image_filter_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace image_filter_contract_test {

using ImageFilterError = XPCImageFilterContractError;

// Pastes both arguments in unescaped: operations has to be JSON text already, which lets a row
// pass broken shapes such as [3], and taskID must hold no quote or backslash.
std::string filterRequest(std::string_view operations, std::string_view taskID = "t") {
  return std::string(R"({"task_id":")") + std::string(taskID) + R"(","operations":)" + std::string(operations) + "}";
}

TEST(XPCImageFilterRequestTest, DecodesAndEncodes) {
  // The amounts go in as the integers 50 and 0 and come out as 50.0 and 0.0, because the field is
  // a double. The encoded text therefore differs from the input although the record is the same.
  auto decoded = XPCImageFilterRequest::decode(filterRequest(R"([{"op":"blur","amount":50},{"op":"invert","amount":0}])"));
  EXPECT_EQ(decoded, (XPCImageFilterRequest{"t", {{"blur", 50}, {"invert", 0}}}));
  EXPECT_EQ(decoded.encode(), R"({"task_id":"t","operations":[{"op":"blur","amount":50.0},{"op":"invert","amount":0.0}]})");
}

// Unknown keys are treated differently by depth: "note" inside an operation is accepted,
// "model_id" beside task_id is malformed. The last two rows carry two faults, and invalidTaskID
// has to win over the empty list and over the unknown "mono".
TEST(XPCImageFilterRequestTest, DecodeRules) {
  std::string eight = "[", nine;
  for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + R"({"op":"grayscale","amount":0})";
  // Copied while eight still lacks its closing bracket; closing eight first would make nine
  // invalid JSON, and the row would then fail as malformed instead of for its count.
  nine = eight + R"(,{"op":"grayscale","amount":0}])";
  eight += "]";
  struct Row {
    std::string data;
    std::optional<ImageFilterError> expected;
  } rows[] = {
      {filterRequest(eight), std::nullopt},
      {filterRequest(R"([{"op":"sepia","amount":1,"note":"x"}])"), std::nullopt},
      {R"({"task_id":"t","operations":[{"op":"blur","amount":1}],"model_id":"m"})", ImageFilterError::malformedRequest},
      {R"({"task_id":"t"})", ImageFilterError::malformedRequest},
      {filterRequest(R"([{"op":"blur"}])"), ImageFilterError::malformedRequest},
      {filterRequest(R"([{"op":"blur","amount":"1"}])"), ImageFilterError::malformedRequest},
      {filterRequest(R"([3])"), ImageFilterError::malformedRequest},
      {filterRequest("[]"), ImageFilterError::invalidOperation},
      {filterRequest(nine), ImageFilterError::invalidOperation},
      {filterRequest("[]", std::string(129, 'a')), ImageFilterError::invalidTaskID},
      {filterRequest(R"([{"op":"mono","amount":0}])", "t.1"), ImageFilterError::invalidTaskID},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<ImageFilterError>([&] { XPCImageFilterRequest::decode(row.data); }), row.expected) << row.data;
  }
}

// Both ends of a range are legal, so rows sit on the limit and just past it, as with blur at 50
// and 50.0001. Operations without a strength take nothing but zero, and -0.0 passes because it
// compares equal to 0. NaN needs its own row, since every ordered comparison with it is false and
// a plain "below or above" test would let it through.
TEST(XPCImageFilterOperationTest, AmountRanges) {
  struct Row {
    const char* name;
    double amount;
    bool valid;
  } rows[] = {
      {"auto_enhance", 0, true},   {"grayscale", -0.0, true},  {"invert", 0, true},
      {"grayscale", 0.5, false},   {"invert", 0.5, false},     {"auto_enhance", 0.5, false},
      {"sepia", 0, true},          {"sepia", 1, true},         {"sepia", -0.1, false},
      {"blur", 50, true},          {"blur", 50.0001, false},   {"sharpen", 2, true},
      {"sharpen", 2.01, false},    {"brightness", -1, true},   {"brightness", 1, true},
      {"brightness", -1.01, false}, {"contrast", 4, true},     {"contrast", 4.1, false},
      {"saturation", 0, true},     {"saturation", -0.1, false}, {"blur", NAN, false},
      {"blur", INFINITY, false},   {"Blur", 1, false},         {"mono", 0, false},
  };
  for (const auto& row : rows) {
    XPCImageFilterOperation operation{row.name, row.amount};
    EXPECT_EQ(testing::raisedCase<ImageFilterError>([&] { operation.validate(); }),
              row.valid ? std::nullopt : std::optional(ImageFilterError::invalidOperation))
        << row.name << " " << row.amount;
  }
}

// Unlike a request, a response has a single error case for its faults: even a bad task id gives
// malformedResponse. The result cap is inclusive, 20 MiB being 20 * 1,048,576 = 20,971,520 bytes.
TEST(XPCImageFilterResponseTest, EncodesAndValidates) {
  XPCImageFilterResponse base{"t", R"({"images":[]})", 0.5, 3};
  // The result is JSON text carried as a string, so its quotes are escaped rather than nested as
  // an object.
  EXPECT_EQ(base.encode(), R"({"task_id":"t","inline_result_json":"{\"images\":[]}","duration_seconds":0.5,"image_count":3})");
  EXPECT_EQ(XPCImageFilterResponse::fromJson(json::parse(base.encode())), base);
  struct Row {
    const char* name;
    std::function<void(XPCImageFilterResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"1 image", [](auto& r) { r.imageCount = 1; }, true},
      {"64 images", [](auto& r) { r.imageCount = 64; }, true},
      {"0 images", [](auto& r) { r.imageCount = 0; }, false},
      {"65 images", [](auto& r) { r.imageCount = 65; }, false},
      {"result at 20 MiB", [](auto& r) { r.inlineResultJSON.assign(20'971'520, 'x'); }, true},
      {"result over 20 MiB", [](auto& r) { r.inlineResultJSON.assign(20'971'521, 'x'); }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"negative duration", [](auto& r) { r.durationSeconds = -1e-9; }, false},
      {"infinite duration", [](auto& r) { r.durationSeconds = INFINITY; }, false},
      {"bad task id", [](auto& r) { r.taskID = ""; }, false},
  };
  for (const auto& row : rows) {
    // A fresh copy for the row, so that one change cannot leak into the next.
    XPCImageFilterResponse response = base;
    row.change(response);
    EXPECT_EQ(testing::raisedCase<ImageFilterError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(ImageFilterError::malformedResponse))
        << row.name;
  }
}

// The fourth text belongs to a limit on the image bytes, which the tests above do not reach
// because they pass no image.
TEST(XPCImageFilterContractErrorTest, Messages) {
  testing::expectErrorMessages<ImageFilterError>({
      "image-filter XPC request is malformed",
      "image-filter XPC request has an invalid task id",
      "image-filter request contains an unsupported operation",
      "input_rejected: image filter input exceeds the 100 MiB worker limit",
      "image-filter worker returned an invalid response",
  });
}

}  // namespace image_filter_contract_test
}  // namespace tolvane
