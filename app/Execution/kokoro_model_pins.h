// The Kokoro snapshots the speech runners and workers accept: the array
// library's bf16 port ("kokoro_tts") and the neural-engine build
// ("neural_tts"). The runner in the app and the worker in the service read
// the same values, which must match what the coordinator signs into the
// model manifest. In a test build, TOLVANE_TEST_SPEECH_PIN ("repo|revision|tree")
// stands in for the array-library pin, so a generated checkpoint can be served.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

struct KokoroSnapshotPin {
  std::string modelID;
  std::string workloadID;
  std::string framework;
  std::string repo;
  std::string revision;
  std::string treeSHA256;  // empty: the manifest names the tree
};

// "kokoro-82m-mlx" for "kokoro_tts": framework, repository, revision and tree digest.
const KokoroSnapshotPin& kokoroMLXPin();
// "kokoro-82m-ane" for "neural_tts": framework, repository and revision.
const KokoroSnapshotPin& kokoroANEPin();

}  // namespace tolvane
