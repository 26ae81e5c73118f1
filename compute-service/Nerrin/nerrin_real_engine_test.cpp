/*
 * Sends one chat request through runNerrinGeneration with an actual engine library, then checks
 * the final text against the streamed deltas, the token counts, the first-token time and the
 * removal of the model folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "compute-service/Nerrin/nerrin_bridge.h"
#include "engine/service/service_test_support.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::compute {
namespace {

// The library of the tree and a tiny model written by the test: one request
// end to end through the bridge.
TEST(NerrinBridgeRealEngineTest, GeneratesEndToEndWithUsageAndFirstTokenTime) {
  testing::TempDir dir;
  const auto model = dir / "snapshot";
  exec::SystemClock clock;
  exec::CancelToken cancel;
  NerrinBridgeEnvironment env;
  env.libraryPath = NERRIN_LIBRARY_PATH;
  env.clock = &clock;
  // The folder does not exist until the bridge calls this, so its absence at the end shows that
  // the bridge removed it.
  env.materializeSnapshot = [&] {
    std::filesystem::create_directories(model);
    nerrin::service_test::write_served_model(model.string());
    return model;
  };
  NerrinGenerationRequest request;
  request.taskId = "task-e2e";
  request.modelId = "tiny";
  request.policy = {std::string(40, '0'), std::string(64, 'f'), "base", true};
  request.messages = {{"user", "Hello"}};
  request.maxTokens = 12;
  std::string streamed;
  auto got = runNerrinGeneration(env, request, cancel, [&](const std::string& delta) { streamed += delta; });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->text.empty());
  // The streamed text must be a prefix of the final text, though it may be shorter.
  EXPECT_EQ(got->text.rfind(streamed, 0), 0u);
  EXPECT_GE(got->promptTokens, 1);
  EXPECT_GE(got->completionTokens, 1);
  EXPECT_LE(got->completionTokens, 12);
  ASSERT_TRUE(got->firstTokenMs.has_value());
  EXPECT_GE(*got->firstTokenMs, 0);
  // An empty stream would satisfy the prefix check above, so it is ruled out separately.
  EXPECT_EQ(streamed.empty(), false);
  EXPECT_FALSE(std::filesystem::exists(model));
}

}  // namespace
}  // namespace tolvane::compute
