// What the vision analysis runners decide from the assignment alone: the
// analysis request's options, the flow and trajectory requests' clamps, the
// served ids and engine slots. The jobs run in
// app/vision_analysis_job_end_to_end_test.cpp.
#include "app/Runners/xpc_vision_analysis_runners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane {
namespace xpc_vision_analysis_runners_test {

// Builds the smallest assignment the option tests need. Passing nullopt leaves the task without
// inline input, which is a different case from text that does not parse.
TaskAssignment withInput(const std::string& type, std::optional<std::string> inlineJSON) {
  TaskAssignment task;
  task.id = "task-1";
  task.type = type;
  task.inlineInputJSON = std::move(inlineJSON);
  return task;
}

// Each row gives an id, an input and the four options expected from it. The limits depend on the
// id: 500 labels become 200 for vision_classify but 100 for vision_detect. An option is read only
// where it applies, so max_hands of 40 becomes 16 for vision_hand_pose and is ignored for
// vision_pose. A fraction, a boolean, an array or unparsable text leaves the defaults.
TEST(XPCVisionAnalysisRunnerTest, OptionsComeFromTheNestedPayloadOrTheTopLevelNeverBoth) {
  struct Row {
    const char* id;
    std::optional<std::string> input;
    std::int64_t maxLabels, maxHands, maxRectangles;
    double minConfidence;
  } rows[] = {
      {"vision_classify", R"({"payload":{"max_labels":500}})", 200, 4, 10, 0.05},
      {"vision_detect", R"({"payload":{"max_labels":500}})", 100, 4, 10, 0.05},
      {"vision_detect", R"({"max_labels":0})", 1, 4, 10, 0.05},
      {"vision_detect", R"({"max_labels":2.5})", 20, 4, 10, 0.05},
      {"vision_detect", R"({"max_labels":true})", 20, 4, 10, 0.05},
      {"vision_detect", std::nullopt, 20, 4, 10, 0.05},
      {"vision_classify", R"({"min_confidence":1.5})", 20, 4, 10, 1.0},
      {"vision_rectangles", R"({"min_confidence":-0.2,"max_rectangles":80})", 20, 4, 50, 0.0},
      {"vision_face", R"({"min_confidence":0.7})", 20, 4, 10, 0.05},
      {"vision_hand_pose", R"({"max_hands":40})", 20, 16, 10, 0.05},
      {"vision_pose", R"({"max_hands":40})", 20, 4, 10, 0.05},
      {"vision_classify", R"({"max_labels":5,"payload":{}})", 20, 4, 10, 0.05},
      {"vision_classify", R"([1,2])", 20, 4, 10, 0.05},
      {"vision_classify", "not json", 20, 4, 10, 0.05},
  };
  for (const Row& row : rows) {
    const auto request = XPCVisionAnalysisRunner::request(withInput(row.id, row.input), row.id);
    // Identifies the row in a failure message, since all rows run through the same expectations
    // and a failed EXPECT does not stop the loop.
    const std::string label = std::string(row.id) + " " + row.input.value_or("(none)");
    EXPECT_EQ(request.taskID, "task-1");
    EXPECT_EQ(request.runtimeID, row.id);
    EXPECT_EQ(request.maxLabels, row.maxLabels) << label;
    EXPECT_EQ(request.maxHands, row.maxHands) << label;
    EXPECT_EQ(request.maxRectangles, row.maxRectangles) << label;
    EXPECT_DOUBLE_EQ(request.minConfidence, row.minConfidence) << label;
  }
}

// The five served ids and the eleven real ids refused here make up the sixteen image analyses.
// "Vision_face" is added to show that matching is case-sensitive. Moving an id into the served set
// means moving it between these lists.
TEST(XPCVisionAnalysisRunnerTest, ServedIdsAndEngineSlots) {
  for (const char* id : {"vision_face", "vision_barcode", "vision_saliency", "vision_docseg", "vision_rectangles"})
    EXPECT_TRUE(XPCVisionAnalysisRunner::servedByThisBuild(id)) << id;
  for (const char* id : {"vision_detect", "vision_pose", "vision_classify", "vision_animals", "vision_hand_pose",
                         "vision_animal_pose", "vision_aesthetics", "vision_bgremove", "vision_segment",
                         "vision_person_seg", "vision_similarity", "Vision_face"})
    EXPECT_FALSE(XPCVisionAnalysisRunner::servedByThisBuild(id)) << id;
  // The slot does not depend on being served: vision_segment maps to the gpu although
  // servedByThisBuild refuses it.
  EXPECT_EQ(XPCVisionAnalysisRunner::engineClassFor("vision_segment"), EngineClass::gpu);
  EXPECT_EQ(XPCVisionAnalysisRunner::engineClassFor("vision_face"), EngineClass::ane);
}

// Covers both ends of each range and the values that are not usable numbers. The string "8" is not
// converted and gives the default 16, while 7.8 is cut to 7.
TEST(XPCVisionOpticalFlowRunnerTest, IntervalAndGridAreClamped) {
  // NaN is placed in the payload directly, because JSON text has no way to write it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    json::Json payload;
    double interval;
    std::int64_t grid;
  } rows[] = {
      {json::Json::object(), 1.0, 16},
      {{{"interval_seconds", 0.1}}, 0.25, 16},
      {{{"interval_seconds", 60}}, 10.0, 16},
      {{{"interval_seconds", nan}}, 0.25, 16},
      {{{"grid", 2}}, 1.0, 4},
      {{{"grid", 100}}, 1.0, 32},
      {{{"grid", "8"}}, 1.0, 16},
      {{{"grid", 7.8}}, 1.0, 7},
  };
  for (const Row& row : rows) {
    const auto request = XPCVisionOpticalFlowRunner::request("task-1", "mov", row.payload);
    EXPECT_DOUBLE_EQ(request.sampleIntervalSeconds, row.interval) << row.payload.dump();
    EXPECT_EQ(request.gridSize, row.grid) << row.payload.dump();
    // Clamped values have to satisfy the request's own validate(), otherwise the runner would
    // reject a good video with a message about its container.
    EXPECT_NO_THROW(request.validate());
  }
  // A restored extension outside mov, mp4 and m4v fails validation (the runner's input rejection).
  EXPECT_ANY_THROW(XPCVisionOpticalFlowRunner::request("task-1", "avi", json::Json::object()).validate());
}

// Each row changes one option, so the other column also shows that its default, 10 or 0.9, is
// unaffected. Text such as "high" counts as absent, but a number outside the range is moved to the
// nearest end.
TEST(XPCVisionTrajectoryRunnerTest, LengthAndConfidenceAreClamped) {
  struct Row {
    json::Json payload;
    std::int64_t length;
    double confidence;
  } rows[] = {
      {json::Json::object(), 10, 0.9},
      {{{"trajectory_length", 3}}, 5, 0.9},
      {{{"trajectory_length", 80}}, 50, 0.9},
      {{{"min_confidence", -0.5}}, 10, 0.0},
      {{{"min_confidence", 1.7}}, 10, 1.0},
      {{{"min_confidence", "high"}}, 10, 0.9},
  };
  for (const Row& row : rows) {
    const auto request = XPCVisionTrajectoryRunner::request("task-1", "mp4", row.payload);
    EXPECT_EQ(request.trajectoryLength, row.length) << row.payload.dump();
    EXPECT_DOUBLE_EQ(request.minimumConfidence, row.confidence) << row.payload.dump();
    // Checks that the boundary values 5, 50, 0 and 1 are themselves accepted by validate(), so the
    // clamp and the request's limits agree.
    EXPECT_NO_THROW(request.validate());
  }
}

}  // namespace xpc_vision_analysis_runners_test
}  // namespace tolvane
