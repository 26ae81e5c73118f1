/*
 * Maps each test setting to an environment variable and reads it, but only where TOLVANE_TESTING
 * is nonzero. In other builds the lookup is compiled out and testBuildSetting() returns nothing
 * whatever the environment holds.
 */
#include "platform/posix/test_build_settings.h"

#include <cstdlib>

namespace tolvane::posix {

const char* testBuildSettingVariable(TestBuildSetting setting) {
  // Without a default case, compilers that check enum switches can warn when a new setting has no
  // name here.
  switch (setting) {
    case TestBuildSetting::wordVectorsPath: return "TOLVANE_TEST_WORD_VECTORS";
    case TestBuildSetting::speechPin: return "TOLVANE_TEST_SPEECH_PIN";
    case TestBuildSetting::whisperPin: return "TOLVANE_TEST_WHISPER_PIN";
    case TestBuildSetting::routerKeys: return "TOLVANE_TEST_ROUTER_KEYS";
    case TestBuildSetting::devHostAllowlist: return "TOLVANE_DEV_HOST_ALLOWLIST";
    case TestBuildSetting::memoryPressure: return "TOLVANE_TEST_MEMORY_PRESSURE";
    case TestBuildSetting::imageGenShapes: return "TOLVANE_TEST_IMAGE_GEN_SHAPES";
    case TestBuildSetting::engineBackend: return "TOLVANE_TEST_ENGINE_BACKEND";
    case TestBuildSetting::videoGenShapes: return "TOLVANE_TEST_VIDEO_GEN_SHAPES";
    case TestBuildSetting::modelProfiles: return "TOLVANE_TEST_MODEL_PROFILES";
    case TestBuildSetting::modelStoreRoot: return "TOLVANE_TEST_MODEL_STORE_ROOT";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// `setting` goes unused when the lookup is compiled out, hence maybe_unused.
std::optional<std::string> testBuildSetting([[maybe_unused]] TestBuildSetting setting) {
#if TOLVANE_TESTING
  const char* value = std::getenv(testBuildSettingVariable(setting));
  // Copied into a string because a later change to the environment may invalidate the pointer
  // getenv returned.
  if (value != nullptr && *value != '\0') return std::string(value);
#endif
  return std::nullopt;
}

}  // namespace tolvane::posix
