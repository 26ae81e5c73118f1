/*
 * Walks a table of settings and variable names, checking for each row the name mapping and then
 * the value read when the variable is filled, empty and unset. It needs a build with
 * TOLVANE_TESTING on, since otherwise the first read would already be absent.
 */
#include "platform/posix/test_build_settings.h"

#include <gtest/gtest.h>

#include "platform/files/scoped_env.h"

namespace tolvane::posix {
namespace {

using files::testing::ScopedEnv;

TEST(TestBuildSettingTest, EachSettingReadsItsOwnVariable) {
  // The names are spelled out again instead of taken from the code, so a changed or swapped name
  // makes the test fail.
  const struct {
    TestBuildSetting setting;
    const char* variable;
  } cases[] = {
      {TestBuildSetting::wordVectorsPath, "TOLVANE_TEST_WORD_VECTORS"},
      {TestBuildSetting::speechPin, "TOLVANE_TEST_SPEECH_PIN"},
      {TestBuildSetting::whisperPin, "TOLVANE_TEST_WHISPER_PIN"},
      {TestBuildSetting::imageGenShapes, "TOLVANE_TEST_IMAGE_GEN_SHAPES"},
      {TestBuildSetting::routerKeys, "TOLVANE_TEST_ROUTER_KEYS"},
      {TestBuildSetting::devHostAllowlist, "TOLVANE_DEV_HOST_ALLOWLIST"},
      {TestBuildSetting::memoryPressure, "TOLVANE_TEST_MEMORY_PRESSURE"},
      {TestBuildSetting::engineBackend, "TOLVANE_TEST_ENGINE_BACKEND"},
      {TestBuildSetting::videoGenShapes, "TOLVANE_TEST_VIDEO_GEN_SHAPES"},
      {TestBuildSetting::modelStoreRoot, "TOLVANE_TEST_MODEL_STORE_ROOT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_STREQ(testBuildSettingVariable(c.setting), c.variable);
    {
      // The '|' and ',' serve as separators inside some settings; the reader must hand them back
      // untouched and leave splitting to its callers.
      ScopedEnv set(c.variable, "value|with,commas");
      EXPECT_EQ(testBuildSetting(c.setting), "value|with,commas");
    }
    {
      ScopedEnv empty(c.variable, "");
      EXPECT_EQ(testBuildSetting(c.setting), std::nullopt) << "an empty value counts as unset";
    }
    // The blocks above end each override before the next begins.
    ScopedEnv unset(c.variable, std::nullopt);
    EXPECT_EQ(testBuildSetting(c.setting), std::nullopt);
  }
}

}  // namespace
}  // namespace tolvane::posix
