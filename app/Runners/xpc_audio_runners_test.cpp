/*
 * Exercises the static request builders of the audio runners, so no service connection or executor
 * is set up. The DSP tests wrap a JSON text into an assignment, build a request from it, and
 * compare either its fields or the RunnerError thrown; their tables pair defaults with values on
 * and just past the accepted bounds. The transcription test checks the fallbacks for locale and
 * file extension.
 */
#include "app/Runners/xpc_audio_runners.h"

#include <gtest/gtest.h>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace xpc_audio_runners_test {

TaskAssignment taskWith(const std::string& type, const std::string& inlineJSON) {
  return testing::inlineTask(type, inlineJSON);
}

// The options the runners send, before anything is fetched.
TEST(XPCAudioDSPRunnerTest, NormalizeOptionsAndTheirBounds) {
  struct Case {
    const char* input;
    std::optional<std::pair<double, double>> sent;  // none: refused
  };
  // Both ends of the accepted ranges appear: -36 and -8 for "target_lufs", -6 and 0 for
  // "true_peak_db". The nested row shows that options inside a "payload" object are read as well.
  const Case cases[] = {
      {"{}", std::pair{-16.0, -1.0}},
      {R"({"target_lufs":-8,"true_peak_db":0})", std::pair{-8.0, 0.0}},
      {R"({"target_lufs":-36,"true_peak_db":-6})", std::pair{-36.0, -6.0}},
      {R"({"target_lufs":"-20"})", std::pair{-16.0, -1.0}},  // a string is not a number: the default
      {R"({"payload":{"target_lufs":-23}})", std::pair{-23.0, -1.0}},
      {R"({"target_lufs":-7})", std::nullopt},
      {R"({"true_peak_db":0.5})", std::nullopt},
      {R"({"target_lufs":-36.1})", std::nullopt},
  };
  for (const Case& c : cases) {
    const TaskAssignment task = taskWith("audio_normalize", c.input);
    if (c.sent) {
      const XPCAudioNormalizeRequest request = XPCAudioDSPRunner::normalizeRequest(task);
      EXPECT_EQ(request.taskID, "task-1");
      EXPECT_EQ(request.targetLufs, c.sent->first) << c.input;
      EXPECT_EQ(request.truePeakDb, c.sent->second) << c.input;
    } else {
      try {
        XPCAudioDSPRunner::normalizeRequest(task);
        // Reached only when nothing was thrown; the failure is recorded and the remaining rows
        // still run.
        ADD_FAILURE() << c.input << " was accepted";
      } catch (const RunnerError& e) {
        // Matched as a substring, so text around the runner's message does not break the test.
        EXPECT_NE(std::string(e.what()).find("input_rejected: audio_normalize has invalid target_lufs or true_peak_db"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

TEST(XPCAudioDSPRunnerTest, DenoiseStrengthAndItsBounds) {
  struct Case {
    const char* input;
    std::optional<double> sent;
  };
  const Case cases[] = {{"{}", 1.0},           {R"({"strength":0.1})", 0.1}, {R"({"strength":3})", 3.0},
                        {R"({"strength":0.09})", std::nullopt}, {R"({"strength":3.01})", std::nullopt},
                        {R"({"strength":true})", 1.0}};
  for (const Case& c : cases) {
    const TaskAssignment task = taskWith("accelerate_denoise", c.input);
    if (c.sent) {
      EXPECT_EQ(XPCAudioDSPRunner::denoiseRequest(task).strength, *c.sent) << c.input;
    } else {
      EXPECT_THROW(XPCAudioDSPRunner::denoiseRequest(task), RunnerError) << c.input;
    }
  }
  TaskAssignment badID = taskWith("accelerate_denoise", "{}");
  // The strength falls to its default of 1 here, so only the id can cause the refusal.
  badID.id = "bad id";
  EXPECT_THROW(XPCAudioDSPRunner::denoiseRequest(badID), RunnerError) << "the task id is part of the request's check";
}

TEST(XPCSpeechTranscribeRunnerTest, LocaleAndExtension) {
  EXPECT_EQ(XPCSpeechTranscribeRunner::locale(json::Json::object()), "en-US");
  // Trimming removes the newline too, while the letter case stays: "en-gb" does not become
  // "en-GB".
  EXPECT_EQ(XPCSpeechTranscribeRunner::locale(json::parse(R"({"locale":"  en-gb \n"})")), "en-gb");
  EXPECT_EQ(XPCSpeechTranscribeRunner::locale(json::parse(R"({"locale":"   "})")), "en-US");
  EXPECT_EQ(XPCSpeechTranscribeRunner::locale(json::parse(R"({"locale":7})")), "en-US");
  EXPECT_EQ(XPCSpeechTranscribeRunner::fileExtension("/x/inline-audio_b64.WAV"), "wav");
  EXPECT_EQ(XPCSpeechTranscribeRunner::fileExtension("/x/inline-audio_b64.ogg"), "m4a");
  EXPECT_EQ(XPCSpeechTranscribeRunner::fileExtension("/x/download"), "m4a");
}

}  // namespace xpc_audio_runners_test
}  // namespace tolvane
