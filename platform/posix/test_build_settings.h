#pragma once

#include <optional>
#include <string>

namespace tolvane::posix {

// What a test hands a binary of the test build that it spawns: the settings
// travel in the child's environment because nothing else reaches a fresh
// process before it starts. Read here and nowhere else; a release build never
// reads them and every setting is then absent.
enum class TestBuildSetting {
  wordVectorsPath,   // TOLVANE_TEST_WORD_VECTORS: a small English word-vector file
  speechPin,         // TOLVANE_TEST_SPEECH_PIN: "repo|revision|tree" of a test speech checkpoint
  whisperPin,        // TOLVANE_TEST_WHISPER_PIN: "repo|revision" of a test Whisper checkpoint
  routerKeys,        // TOLVANE_TEST_ROUTER_KEYS: "kid:base64,..." extra router signing keys
  devHostAllowlist,  // TOLVANE_DEV_HOST_ALLOWLIST: "host,..." download hosts on 127.0.0.1
  memoryPressure,    // TOLVANE_TEST_MEMORY_PRESSURE: "off" keeps the compute service from watching the
                     // machine's memory pressure (a test's residency must not depend on other builds)
  imageGenShapes,    // TOLVANE_TEST_IMAGE_GEN_SHAPES: "tiny" builds the text-to-image networks a few channels wide
  engineBackend,     // TOLVANE_TEST_ENGINE_BACKEND: the backend language models load on where "auto" is
                     // asked ("metal" takes a software GPU such as Mesa's lavapipe, which "auto" never does)
  videoGenShapes,    // TOLVANE_TEST_VIDEO_GEN_SHAPES: "tiny" builds the video networks a few channels wide
  modelProfiles,     // TOLVANE_TEST_MODEL_PROFILES: "id|revision|memoryGB|weightBytes|kvBytesPerToken;..." profiles
                     // of models a local coordinator offers for testing (the app and the compute service both gate on them)
  modelStoreRoot,    // TOLVANE_TEST_MODEL_STORE_ROOT: the folder that stands for /var/lib, where a packaged install
                     // keeps each app user's shared model store
};

// The environment variable that carries `setting`.
const char* testBuildSettingVariable(TestBuildSetting setting);

// The setting's current value; absent when unset or empty, and always in a release build.
std::optional<std::string> testBuildSetting(TestBuildSetting setting);

}  // namespace tolvane::posix
