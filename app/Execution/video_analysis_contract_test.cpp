/*
 * Runs the three video analysis contracts through tables of accepted and refused input. Small
 * builders write request JSON as text, so a row can hold a value the typed structs couldn't, and
 * decode is then judged by the error case it raised, if any. Responses have one table for all
 * kinds: each row's edit is applied to a valid base reply of each kind, and validate is compared
 * with that kind's flag. Separate tests cover the byte cap at its edge, the encoded keys and the
 * wording of the messages.
 */
#include "app/Execution/video_analysis_contract.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace video_analysis_contract_test {

using F = XPCVisionOpticalFlowContractError;
using S = XPCVisionSceneContractError;
using T = XPCVisionTrajectoryContractError;

// Leaves the object open, without its closing brace, so that a caller can add the kind's fields or
// close it early to get a request with missing keys. The arguments go in unescaped, so they must
// not hold quotes or backslashes.
std::string head(const std::string& taskID, const std::string& extension) {
  return "{\"task_id\":\"" + taskID + "\",\"file_extension\":\"" + extension + "\"";
}
// Numbers are passed as text, so "8.5" or "null" can stand where an integer belongs. The task id
// and extension default to valid values, so a row spells out just what it tests.
std::string flow(const std::string& interval, const std::string& grid, const std::string& taskID = "t",
                 const std::string& extension = "mov") {
  return head(taskID, extension) + ",\"sample_interval_seconds\":" + interval + ",\"grid_size\":" + grid + "}";
}
std::string scene(const std::string& interval, const std::string& taskID = "t", const std::string& extension = "mov") {
  return head(taskID, extension) + ",\"sample_interval_seconds\":" + interval + "}";
}
std::string trajectory(const std::string& length, const std::string& confidence, const std::string& taskID = "t",
                       const std::string& extension = "mov") {
  return head(taskID, extension) + ",\"trajectory_length\":" + length + ",\"minimum_confidence\":" + confidence + "}";
}

template <class Case>
struct Row {
  std::string data;
  // Empty means that decode must succeed; otherwise it must raise exactly this case.
  std::optional<Case> expected;
};

TEST(XPCVisionOpticalFlowRequestTest, DecodeRules) {
  // The upper-case extension comes back unchanged in the text: encoding keeps what was sent, and
  // only the check ignores case.
  XPCVisionOpticalFlowRequest r{"t", "MOV", 0.5, 8};
  EXPECT_EQ(r.encode(), R"({"task_id":"t","file_extension":"MOV","sample_interval_seconds":0.5,"grid_size":8})");
  EXPECT_EQ(XPCVisionOpticalFlowRequest::decode(r.encode()), r);
  // The first rows break the shape (extra key, missing key, wrong type, not an object) and the
  // rest go through the rules in the order validate applies them. The row with 99, 99, "t.1" and
  // "avi" breaks the id, extension and range rules at once and must report the id.
  const Row<F> rows[] = {
      {head("t", "mov") + R"(,"sample_interval_seconds":1,"grid_size":8,"x":1})", F::malformedRequest},
      {head("t", "mov") + R"(,"sample_interval_seconds":1})", F::malformedRequest},
      {flow("1", "8.5"), F::malformedRequest},
      {flow("1", "null"), F::malformedRequest},
      {"[]", F::malformedRequest},
      {flow("1", "8", std::string(128, 'a')), std::nullopt},
      {flow("1", "8", std::string(129, 'a')), F::invalidTaskID},
      {flow("99", "99", "t.1", "avi"), F::invalidTaskID},
      {flow("1", "8", "t", "mp4"), std::nullopt},
      {flow("1", "8", "t", "M4V"), std::nullopt},
      {flow("1", "8", "t", ".mov"), F::invalidInput},
      {flow("1", "8", "t", "avi"), F::invalidInput},
      {flow("1", "8", "t", ""), F::invalidInput},
      {flow("0.25", "8"), std::nullopt},
      {flow("10", "8"), std::nullopt},
      {flow("0.2499", "8"), F::invalidInput},
      {flow("10.01", "8"), F::invalidInput},
      {flow("1", "4"), std::nullopt},
      {flow("1", "32"), std::nullopt},
      {flow("1", "3"), F::invalidInput},
      {flow("1", "33"), F::invalidInput},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<F>([&] { XPCVisionOpticalFlowRequest::decode(row.data); }), row.expected)
        << row.data;
  }
  // NaN can't be written in JSON, so this rule is reached by setting the field and calling
  // validate directly.
  r.sampleIntervalSeconds = NAN;
  EXPECT_EQ(testing::raisedCase<F>([&] { r.validate(); }), F::invalidInput);
  // encode doesn't validate; it throws because NaN has no JSON form.
  EXPECT_THROW(r.encode(), json::JsonError);
}

TEST(XPCVisionSceneRequestTest, DecodeRules) {
  XPCVisionSceneRequest r{"t", "mp4", 2};
  // A double holding a whole number is written as 2.0, with its decimal part, whereas integer
  // fields have none.
  EXPECT_EQ(r.encode(), R"({"task_id":"t","file_extension":"mp4","sample_interval_seconds":2.0})");
  EXPECT_EQ(XPCVisionSceneRequest::decode(r.encode()), r);
  // A grid size is a foreign key here, and 0.25, valid for optical flow, is below this kind's 0.5.
  // The last row breaks the id, extension and interval rules together and expects the id.
  const Row<S> rows[] = {
      {head("t", "mov") + R"(,"sample_interval_seconds":1,"grid_size":8})", S::malformedRequest},
      {head("t", "mov") + "}", S::malformedRequest},
      {scene("\"1\""), S::malformedRequest},
      {scene("0.5"), std::nullopt},
      {scene("30"), std::nullopt},
      {scene("0.25"), S::invalidInput},
      {scene("30.5"), S::invalidInput},
      {scene("1", "t", "MP4"), std::nullopt},
      {scene("1", "t", "mkv"), S::invalidInput},
      {scene("0", "t/1", "mkv"), S::invalidTaskID},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<S>([&] { XPCVisionSceneRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCVisionTrajectoryRequestTest, DecodeRules) {
  XPCVisionTrajectoryRequest r{"t", "m4v", 10, 0.5};
  EXPECT_EQ(r.encode(), R"({"task_id":"t","file_extension":"m4v","trajectory_length":10,"minimum_confidence":0.5})");
  EXPECT_EQ(XPCVisionTrajectoryRequest::decode(r.encode()), r);
  // Negative zero passes the confidence range because -0.0 equals 0. A length of 10.5 is malformed
  // rather than out of range, since the field must be an integer.
  const Row<T> rows[] = {
      {head("t", "mov") + R"(,"trajectory_length":10})", T::malformedRequest},
      {head("t", "mov") + R"(,"trajectory_length":10,"minimum_confidence":0.5,"grid_size":8})", T::malformedRequest},
      {trajectory("10.5", "0.5"), T::malformedRequest},
      {trajectory("5", "0.5"), std::nullopt},
      {trajectory("50", "0.5"), std::nullopt},
      {trajectory("4", "0.5"), T::invalidInput},
      {trajectory("51", "0.5"), T::invalidInput},
      {trajectory("10", "-0.0"), std::nullopt},
      {trajectory("10", "1.0"), std::nullopt},
      {trajectory("10", "1.01"), T::invalidInput},
      {trajectory("10", "-0.01"), T::invalidInput},
      {trajectory("10", "0.5", "t", "webm"), T::invalidInput},
      {trajectory("1", "9", "t.1", "webm"), T::invalidTaskID},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<T>([&] { XPCVisionTrajectoryRequest::decode(row.data); }), row.expected)
        << row.data;
  }
}

TEST(VideoAnalysisRequestTest, ByteCapAtBoundary) {
  // Padding takes otherwise valid requests to one byte over the cap, so size alone is what makes
  // them malformed.
  EXPECT_EQ(
      testing::raisedCase<F>([] { XPCVisionOpticalFlowRequest::decode(testing::paddedTo(flow("1", "8"), 4'097)); }),
      F::malformedRequest);
  EXPECT_EQ(testing::raisedCase<S>([] { XPCVisionSceneRequest::decode(testing::paddedTo(scene("2"), 4'097)); }),
            S::malformedRequest);
  EXPECT_EQ(testing::raisedCase<T>(
                [] { XPCVisionTrajectoryRequest::decode(testing::paddedTo(trajectory("7", "0.5"), 4'097)); }),
            T::malformedRequest);
  // At exactly 4,096 bytes the same requests decode, and the field read back shows that the
  // padding left the values alone.
  EXPECT_EQ(XPCVisionOpticalFlowRequest::decode(testing::paddedTo(flow("1", "8"), 4'096)).gridSize, 8);
  EXPECT_EQ(XPCVisionSceneRequest::decode(testing::paddedTo(scene("2"), 4'096)).sampleIntervalSeconds, 2);
  EXPECT_EQ(XPCVisionTrajectoryRequest::decode(testing::paddedTo(trajectory("7", "0.5"), 4'096)).trajectoryLength, 7);
}

// One response case for all three kinds: `change` edits the shared fields and
// the kind's count; the flags say which kinds accept the result.
struct ResponseRow {
  const char* name;
  // Works through references to the fields, so one edit fits three separate response types whose
  // count members have different names.
  std::function<void(std::string& taskID, std::string& result, double& duration, double& video, std::int64_t& count)>
      change;
  // The flags differ where the kinds' limits do: a count of 0 suits only scenes, and 122 is too
  // many only for optical flow.
  bool flowValid, sceneValid, trajectoryValid;
};

TEST(VideoAnalysisResponseTest, Validates) {
  // The smallest positive double, to show that the video length need only be above zero.
  const double subnormal = std::numeric_limits<double>::denorm_min();
  // The count rows sit on and just past each kind's upper limit: 121, 900 and 3,600. The size rows
  // do the same for 2 MiB, the scene cap, and 20 MiB, the cap of the other two. Results made of x
  // characters pass, so the result need not parse as JSON.
  const ResponseRow rows[] = {
      {"full", [](auto&, auto&, auto&, auto&, auto&) {}, true, true, true},
      {"duration 0", [](auto&, auto&, double& d, auto&, auto&) { d = 0; }, true, true, true},
      {"duration -0", [](auto&, auto&, double& d, auto&, auto&) { d = -0.0; }, true, true, true},
      {"duration negative", [](auto&, auto&, double& d, auto&, auto&) { d = -1; }, false, false, false},
      {"video 0", [](auto&, auto&, auto&, double& v, auto&) { v = 0; }, false, false, false},
      {"video -0", [](auto&, auto&, auto&, double& v, auto&) { v = -0.0; }, false, false, false},
      {"video subnormal", [&](auto&, auto&, auto&, double& v, auto&) { v = subnormal; }, true, true, true},
      {"video infinite", [](auto&, auto&, auto&, double& v, auto&) { v = INFINITY; }, false, false, false},
      {"video NaN", [](auto&, auto&, auto&, double& v, auto&) { v = NAN; }, false, false, false},
      {"count 0", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = 0; }, false, true, false},
      {"count 121", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = 121; }, true, true, true},
      {"count 122", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = 122; }, false, true, true},
      {"count 900", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = 900; }, false, true, true},
      {"count 901", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = 901; }, false, true, false},
      {"count 3600", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = 3'600; }, false, true, false},
      {"count 3601", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = 3'601; }, false, false, false},
      {"count -1", [](auto&, auto&, auto&, auto&, std::int64_t& c) { c = -1; }, false, false, false},
      {"empty result", [](auto&, std::string& r, auto&, auto&, auto&) { r.clear(); }, false, false, false},
      {"result 2 MiB", [](auto&, std::string& r, auto&, auto&, auto&) { r.assign(2'097'152, 'x'); }, true, true,
       true},
      {"result 2 MiB + 1", [](auto&, std::string& r, auto&, auto&, auto&) { r.assign(2'097'153, 'x'); }, true,
       false, true},
      {"result 20 MiB", [](auto&, std::string& r, auto&, auto&, auto&) { r.assign(20'971'520, 'x'); }, true, false,
       true},
      {"result 20 MiB + 1", [](auto&, std::string& r, auto&, auto&, auto&) { r.assign(20'971'521, 'x'); }, false,
       false, false},
      {"bad task id", [](std::string& t, auto&, auto&, auto&, auto&) { t = "t.1"; }, false, false, false},
  };
  // A count of 12 is within all three ranges, so an unedited base is valid for every kind.
  const XPCVisionOpticalFlowResponse flowBase{"t", R"({"flow":[]})", 1.5, 12.0, 12};
  const XPCVisionSceneResponse sceneBase{"t", R"({"scenes":[]})", 1.5, 12.0, 12};
  const XPCVisionTrajectoryResponse trajectoryBase{"t", R"({"trajectories":[]})", 1.5, 12.0, 12};
  // 4 is the position of malformedResponse in each of the three enums; an accepted reply must have
  // raised nothing.
  auto expectFor = [](bool valid, std::optional<int> raised) {
    return valid ? raised == std::nullopt : raised == std::optional<int>(4);
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one row's edit from reaching the next.
    auto f = flowBase;
    row.change(f.taskID, f.inlineResultJSON, f.durationSeconds, f.videoSeconds, f.framesAnalyzed);
    auto s = sceneBase;
    row.change(s.taskID, s.inlineResultJSON, s.durationSeconds, s.videoSeconds, s.sampledFrames);
    auto t = trajectoryBase;
    row.change(t.taskID, t.inlineResultJSON, t.durationSeconds, t.videoSeconds, t.framesAnalyzed);
    // Turns the kind's error enum into an int so that one check can serve three enum types.
    auto code = [](auto raised) { return raised ? std::optional<int>(static_cast<int>(*raised)) : std::nullopt; };
    EXPECT_TRUE(expectFor(row.flowValid, code(testing::raisedCase<F>([&] { f.validate(); })))) << row.name;
    EXPECT_TRUE(expectFor(row.sceneValid, code(testing::raisedCase<S>([&] { s.validate(); })))) << row.name;
    EXPECT_TRUE(expectFor(row.trajectoryValid, code(testing::raisedCase<T>([&] { t.validate(); })))) << row.name;
  }
}

TEST(VideoAnalysisResponseTest, EncodesWithTheKindsCountKey) {
  const XPCVisionOpticalFlowResponse f{"t", "{}", 0.5, 2.0, 3};
  // The whole text is compared, so key order counts as well as the key names.
  EXPECT_EQ(f.encode(), R"({"task_id":"t","inline_result_json":"{}","duration_seconds":0.5,"video_seconds":2.0,)"
                        R"("frames_analyzed":3})");
  EXPECT_EQ(XPCVisionOpticalFlowResponse::fromJson(json::parse(f.encode())), f);
  const XPCVisionSceneResponse s{"t", "{}", 0.5, 2.0, 0};
  EXPECT_EQ(s.encode(), R"({"task_id":"t","inline_result_json":"{}","duration_seconds":0.5,"video_seconds":2.0,)"
                        R"("sampled_frames":0})");
  EXPECT_EQ(XPCVisionSceneResponse::fromJson(json::parse(s.encode())), s);
  const XPCVisionTrajectoryResponse t{"t", "{}", 0.5, 2.0, 3};
  EXPECT_EQ(XPCVisionTrajectoryResponse::fromJson(json::parse(t.encode())), t);
  // The flow reply has "frames_analyzed" where a scene reply needs "sampled_frames", so reading it
  // as one fails.
  EXPECT_THROW(XPCVisionSceneResponse::fromJson(json::parse(f.encode())), json::JsonError);
  XPCVisionTrajectoryResponse infinite = t;
  infinite.videoSeconds = INFINITY;
  // Infinity, like NaN, is refused at encoding even without a call to validate.
  EXPECT_THROW(infinite.encode(), json::JsonError);
}

TEST(VideoAnalysisContractErrorTest, Messages) {
  // The messages stand in the order the enumerators are declared.
  testing::expectErrorMessages<F>({
      "Vision optical-flow XPC request is malformed",
      "Vision optical-flow XPC request has an invalid task id",
      "Vision optical-flow XPC request has invalid video parameters",
      "input_rejected: Vision optical-flow input exceeds the 2 GiB worker limit",
      "Vision optical-flow worker returned an invalid response",
  });
  testing::expectErrorMessages<S>({
      "Vision scene XPC request is malformed",
      "Vision scene XPC request has an invalid task id",
      "Vision scene XPC request has an invalid video format or sampling interval",
      "input_rejected: Vision scene input exceeds the 2 GiB worker limit",
      "Vision scene worker returned an invalid response",
  });
  testing::expectErrorMessages<T>({
      "Vision trajectory XPC request is malformed",
      "Vision trajectory XPC request has an invalid task id",
      "Vision trajectory XPC request has invalid video parameters",
      "input_rejected: Vision trajectory input exceeds the 2 GiB worker limit",
      "Vision trajectory worker returned an invalid response",
  });
}

}  // namespace video_analysis_contract_test
}  // namespace tolvane
