/*
 * Pins down the image-analysis records: their exact JSON text, the error case each bad request
 * raises, how options are clamped or dropped, and the limits on a response. Most tests run a table
 * of rows through one check and print the row's name or data on failure. Requests are exercised by
 * two routes, decode(), which refuses out-of-range numbers, and normalized(), which pulls them
 * into range. The option readers are also tested directly, since their rounding and type rules
 * decide when normalized() falls back to a default.
 */
#include "app/Execution/vision_analysis_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace vision_analysis_contract_test {

using VisionAnalysisError = XPCVisionAnalysisContractError;
using Json = contracts::Json;

// Numbers are passed as raw JSON text, so a row can put a string, a boolean or a fraction where an
// integer belongs. The extra text is spliced in before the closing brace and has to begin with its
// own comma.
std::string analysisRequestText(const std::string& taskID, const std::string& runtimeID, const std::string& labels,
                        const std::string& confidence, const std::string& hands = "4",
                        const std::string& rectangles = "10", const std::string& extra = "") {
  return "{\"task_id\":\"" + taskID + "\",\"runtime_id\":\"" + runtimeID + "\",\"max_labels\":" + labels +
         ",\"min_confidence\":" + confidence + ",\"max_hands\":" + hands + ",\"max_rectangles\":" + rectangles +
         extra + "}";
}

TEST(XPCVisionAnalysisRequestTest, RoundTrip) {
  // Positional order is task id, runtime id, labels, confidence, hands, rectangles.
  XPCVisionAnalysisRequest r{"t", "vision_detect", 20, 0.05, 4, 10};
  EXPECT_EQ(r.encode(), R"({"task_id":"t","runtime_id":"vision_detect","max_labels":20,"min_confidence":0.05,)"
                        R"("max_hands":4,"max_rectangles":10})");
  EXPECT_EQ(XPCVisionAnalysisRequest::decode(r.encode()), r);
  // JSON has no form for NaN. The exception is a JsonError and not a contract error, so encoding
  // stops at the JSON layer and not in validate().
  r.minConfidence = NAN;
  EXPECT_THROW(r.encode(), json::JsonError);
}

// The rows go from structure to ids to ranges. An unknown key, a missing key or a wrong type is
// malformedRequest; a well-formed value outside its range is invalidOperation. The "t.1" row also
// has an unknown runtime id, 0 labels and a confidence of 2, yet must report the task id, which
// fixes the order of the checks.
TEST(XPCVisionAnalysisRequestTest, DecodeRules) {
  // The longest task id accepted; a later row adds one character and must fail.
  const std::string longTask(128, 'a');
  struct Row {
    std::string data;
    // nullopt means that decode() must accept the text.
    std::optional<VisionAnalysisError> expected;
  } rows[] = {
      {analysisRequestText("t", "vision_face", "20", "0.05", "4", "10", R"(,"model_id":"x")"), VisionAnalysisError::malformedRequest},
      {R"({"task_id":"t","runtime_id":"vision_face","max_labels":20,"min_confidence":0.05,"max_rectangles":10})",
       VisionAnalysisError::malformedRequest},
      {"[]", VisionAnalysisError::malformedRequest},
      {analysisRequestText("t", "vision_face", "2.5", "0.05"), VisionAnalysisError::malformedRequest},
      {analysisRequestText("t", "vision_face", "20", "\"0.05\""), VisionAnalysisError::malformedRequest},
      {analysisRequestText("t", "vision_face", "20", "0.05", "true"), VisionAnalysisError::malformedRequest},
      {analysisRequestText(longTask, "vision_face", "20", "0.05"), std::nullopt},
      {analysisRequestText(longTask + "a", "vision_face", "20", "0.05"), VisionAnalysisError::invalidTaskID},
      {analysisRequestText("", "vision_face", "20", "0.05"), VisionAnalysisError::invalidTaskID},
      {analysisRequestText("t.1", "vision_ocr", "0", "2"), VisionAnalysisError::invalidTaskID},
      {analysisRequestText("t", "vision_ocr", "20", "0.05"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "Vision_face", "20", "0.05"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_detect", "100", "0.05"), std::nullopt},
      {analysisRequestText("t", "vision_detect", "150", "0.05"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_classify", "150", "0.05"), std::nullopt},
      {analysisRequestText("t", "vision_classify", "200", "0.05"), std::nullopt},
      {analysisRequestText("t", "vision_classify", "201", "0.05"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_face", "0", "0.05"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_face", "20", "1.0"), std::nullopt},
      {analysisRequestText("t", "vision_face", "20", "-0.0"), std::nullopt},
      {analysisRequestText("t", "vision_face", "20", "1.0000001"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_face", "20", "-0.01"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_face", "20", "0.5", "1", "1"), std::nullopt},
      {analysisRequestText("t", "vision_face", "20", "0.5", "16", "50"), std::nullopt},
      {analysisRequestText("t", "vision_face", "20", "0.5", "0", "10"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_face", "20", "0.5", "17", "10"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_face", "20", "0.5", "4", "0"), VisionAnalysisError::invalidOperation},
      {analysisRequestText("t", "vision_face", "20", "0.5", "4", "51"), VisionAnalysisError::invalidOperation},
  };
  for (const auto& row : rows) {
    // The decoded record is dropped, because only the raised case matters here.
    EXPECT_EQ(testing::raisedCase<VisionAnalysisError>([&] { XPCVisionAnalysisRequest::decode(row.data); }), row.expected)
        << row.data;
  }
}

TEST(XPCVisionAnalysisRequestTest, AllRuntimeIDsAreSupported) {
  // An id added to or removed from the list has to be matched by a change here.
  EXPECT_EQ(XPCVisionAnalysisRequest::supportedRuntimeIDs.size(), 16u);
  for (std::string_view id : XPCVisionAnalysisRequest::supportedRuntimeIDs) {
    // Empty options leave the defaults in place, so this also shows that the defaults pass
    // validate() for each id.
    EXPECT_EQ(testing::raisedCase<VisionAnalysisError>([&] { XPCVisionAnalysisRequest::normalized("t", id, Json::object()); }),
              std::nullopt)
        << id;
  }
}

// Holds the input of one normalized() call and the numbers expected from it. The confidence comes
// last here but second among the numbers in the request record, so the comparison below has to
// reorder them.
struct NormalizedRow {
  const char* name;
  std::string runtimeID;
  std::string options;
  std::int64_t maxLabels, maxHands, maxRectangles;
  double minConfidence;
};

// Out-of-range and unusable values take different paths. A max_labels of -3 is a valid integer and
// clamps to 1, while 2.5, true, "7" and null are not integers and leave the default 20. At the
// edges of 64 bits, 2^63 does not fit and gives 20, but -2^63 fits and clamps to 1.
TEST(XPCVisionAnalysisRequestTest, NormalizedClampsAndFallsBack) {
  const NormalizedRow rows[] = {
      {"classify limit", "vision_classify", R"({"max_labels":500})", 200, 4, 10, 0.05},
      {"detect limit", "vision_detect", R"({"max_labels":500})", 100, 4, 10, 0.05},
      {"negative labels", "vision_detect", R"({"max_labels":-3})", 1, 4, 10, 0.05},
      {"whole double", "vision_detect", R"({"max_labels":3.0})", 3, 4, 10, 0.05},
      {"fraction", "vision_detect", R"({"max_labels":2.5})", 20, 4, 10, 0.05},
      {"boolean", "vision_detect", R"({"max_labels":true})", 20, 4, 10, 0.05},
      {"digits in a string", "vision_detect", R"({"max_labels":"7"})", 20, 4, 10, 0.05},
      {"null", "vision_detect", R"({"max_labels":null})", 20, 4, 10, 0.05},
      {"1e19", "vision_detect", R"({"max_labels":1e19})", 20, 4, 10, 0.05},
      {"2^63", "vision_detect", R"({"max_labels":9223372036854775808})", 20, 4, 10, 0.05},
      {"-2^63", "vision_detect", R"({"max_labels":-9223372036854775808})", 1, 4, 10, 0.05},
      {"detect confidence", "vision_detect", R"({"min_confidence":0.3})", 20, 4, 10, 0.3},
      {"confidence above 1", "vision_classify", R"({"min_confidence":7})", 20, 4, 10, 1.0},
      {"confidence below 0", "vision_classify", R"({"min_confidence":-2})", 20, 4, 10, 0.0},
      {"confidence string", "vision_classify", R"({"min_confidence":"0.5"})", 20, 4, 10, 0.05},
      {"face ignores all", "vision_face",
       R"({"max_labels":3,"min_confidence":0.9,"max_hands":2,"max_rectangles":3})", 20, 4, 10, 0.05},
      {"hands", "vision_hand_pose", R"({"max_hands":40,"max_labels":3,"min_confidence":0.9})", 20, 16, 10, 0.05},
      {"hands at least 1", "vision_hand_pose", R"({"max_hands":0})", 20, 1, 10, 0.05},
      {"rectangles", "vision_rectangles", R"({"max_rectangles":80,"min_confidence":7,"max_labels":3})", 20, 4, 50,
       1.0},
      {"rectangles defaults", "vision_rectangles", R"({"max_hands":2})", 20, 4, 10, 0.05},
      {"options not an object", "vision_detect", R"([1,2])", 20, 4, 10, 0.05},
  };
  for (const auto& row : rows) {
    XPCVisionAnalysisRequest r = XPCVisionAnalysisRequest::normalized("t", row.runtimeID, json::parse(row.options));
    // Comparing the whole record also proves that options the runtime id does not read are
    // ignored: vision_rectangles with max_labels 3 still has 20 labels.
    EXPECT_EQ(r, (XPCVisionAnalysisRequest{"t", row.runtimeID, row.maxLabels, row.minConfidence, row.maxHands,
                                           row.maxRectangles}))
        << row.name;
  }
}

// Ids are never repaired or defaulted, unlike option values.
TEST(XPCVisionAnalysisRequestTest, NormalizedRefusesBadIds) {
  const Json none = Json::object();
  EXPECT_EQ(testing::raisedCase<VisionAnalysisError>([&] { XPCVisionAnalysisRequest::normalized("t", "vision_ocr", none); }),
            VisionAnalysisError::invalidOperation);
  // Both ids are bad here, and the task id is the one reported.
  EXPECT_EQ(testing::raisedCase<VisionAnalysisError>([&] { XPCVisionAnalysisRequest::normalized("t.1", "vision_ocr", none); }),
            VisionAnalysisError::invalidTaskID);
  // A trailing newline is enough to refuse a task id.
  EXPECT_EQ(testing::raisedCase<VisionAnalysisError>([&] { XPCVisionAnalysisRequest::normalized("t\n", "vision_face", none); }),
            VisionAnalysisError::invalidTaskID);
}

TEST(XPCVisionAnalysisOptionsTest, IntegerAndNumberReaders) {
  using vision_analysis_options::integer;
  using vision_analysis_options::number;
  EXPECT_EQ(integer(nullptr), std::nullopt);
  // The readers take pointers, so this array has to stay alive and unchanged through the checks
  // below.
  const Json values = json::parse(R"([3.0, -0.0, 2.5, true, "4", 9223372036854775807, -9223372036854775808, 1.5e3])");
  EXPECT_EQ(integer(&values[0]), 3);
  // Negative zero is whole and in range, and the cast drops its sign.
  EXPECT_EQ(integer(&values[1]), 0);
  EXPECT_EQ(integer(&values[2]), std::nullopt);
  EXPECT_EQ(integer(&values[3]), std::nullopt);
  EXPECT_EQ(integer(&values[4]), std::nullopt);
  EXPECT_EQ(integer(&values[5]), std::nullopt);  // 2^63 - 1 becomes 2^63 as a double
  // -2^63 is a power of two, so the double holds it exactly and it passes the inclusive lower
  // bound.
  EXPECT_EQ(integer(&values[6]), INT64_MIN);
  // Only the value counts, not its notation: 1.5e3 is whole although it is written with a fraction
  // and an exponent.
  EXPECT_EQ(integer(&values[7]), 1'500);
  EXPECT_EQ(number(&values[2]), 2.5);
  EXPECT_EQ(number(&values[3]), std::nullopt);
  EXPECT_EQ(number(&values[4]), std::nullopt);
  EXPECT_EQ(number(nullptr), std::nullopt);
}

TEST(XPCVisionAnalysisResponseTest, EncodesAndValidates) {
  XPCVisionAnalysisResponse base{"t", "vision_face", R"({"faces":[]})", 0.5, 3};
  // The inline result is carried as a string, so its quotes are escaped and it does not become a
  // nested object.
  EXPECT_EQ(base.encode(), R"({"task_id":"t","runtime_id":"vision_face","inline_result_json":"{\"faces\":[]}",)"
                           R"("duration_seconds":0.5,"image_count":3})");
  EXPECT_EQ(XPCVisionAnalysisResponse::fromJson(json::parse(base.encode())), base);
  // Each row changes one field of a valid response, so a failure can be traced to that field. The
  // 20 MiB row is filled with the letter x and passes, which shows that validate() limits the size
  // of the result without requiring JSON; an empty result still fails.
  struct Row {
    const char* name;
    std::function<void(XPCVisionAnalysisResponse&)> change;
    bool valid;
  } rows[] = {
      {"full", [](auto&) {}, true},
      {"images 1", [](auto& r) { r.imageCount = 1; }, true},
      {"images 64", [](auto& r) { r.imageCount = 64; }, true},
      {"images 0", [](auto& r) { r.imageCount = 0; }, false},
      {"images 65", [](auto& r) { r.imageCount = 65; }, false},
      {"result at 20 MiB", [](auto& r) { r.inlineResultJSON.assign(20'971'520, 'x'); }, true},
      {"result over 20 MiB", [](auto& r) { r.inlineResultJSON.assign(20'971'521, 'x'); }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"duration negative", [](auto& r) { r.durationSeconds = -1e-9; }, false},
      {"duration infinite", [](auto& r) { r.durationSeconds = INFINITY; }, false},
      {"unknown runtime", [](auto& r) { r.runtimeID = "vision_ocr"; }, false},
      {"bad task id", [](auto& r) { r.taskID = "t.1"; }, false},
  };
  for (const auto& row : rows) {
    // A fresh copy per row keeps one row's change from reaching the next.
    XPCVisionAnalysisResponse response = base;
    row.change(response);
    // An invalid row must give malformedResponse whichever field is bad, even the task id.
    EXPECT_EQ(testing::raisedCase<VisionAnalysisError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(VisionAnalysisError::malformedResponse))
        << row.name;
  }
}

TEST(XPCVisionAnalysisContractErrorTest, Messages) {
  // The texts stand in the declaration order of the enum, so a new case needs its message at the
  // same position.
  testing::expectErrorMessages<VisionAnalysisError>({
      "XPC Vision analysis request is malformed",
      "XPC Vision analysis request has an invalid task id",
      "XPC Vision analysis operation is not permitted",
      "Vision analysis worker returned an invalid response",
      "input_rejected: Vision analysis input exceeds the 100 MiB worker limit",
      "result_rejected: Vision analysis result exceeds the XPC response limit",
      "input_rejected: Vision analysis input is malformed",
  });
}

}  // namespace vision_analysis_contract_test
}  // namespace tolvane
