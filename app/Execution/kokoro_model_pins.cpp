/*
 * Supplies the model identity and snapshot values for the two speech builds, each from a function
 * that returns a reference to one static object. The object is built on the first call and shared
 * by all later callers. In testing builds a setting can replace the repository, revision and tree
 * digest of the array-library pin; its other fields stay fixed.
 */
#include "app/Execution/kokoro_model_pins.h"

#include "platform/posix/test_build_settings.h"

namespace tolvane {
namespace {

#if TOLVANE_TESTING
void applyTestPin(KokoroSnapshotPin& pin) {
  const auto variable = posix::testBuildSetting(posix::TestBuildSetting::speechPin);
  if (!variable) return;
  const std::string_view text = *variable;
  const std::size_t first = text.find('|');
  // Without the npos check, first + 1 would wrap to 0 and restart the search at the beginning.
  // Given a|b|c|d, the tree becomes c|d, since only the first two bars split.
  const std::size_t second = first == std::string_view::npos ? first : text.find('|', first + 1);
  if (second == std::string_view::npos) return;
  pin.repo = std::string(text.substr(0, first));
  pin.revision = std::string(text.substr(first + 1, second - first - 1));
  pin.treeSHA256 = std::string(text.substr(second + 1));
}
#endif

}  // namespace

const KokoroSnapshotPin& kokoroMLXPin() {
  // The lambda runs once, so a test setting has to be in place before the first call.
  static const KokoroSnapshotPin pin = [] {
    KokoroSnapshotPin p{"kokoro-82m-mlx",
                        "kokoro_tts",
                        "KokoroMLX",
                        "mlx-community/Kokoro-82M-bf16",
                        "87d59f5223df448062c0a6e6bc5619f050d73ac9",
                        "be4f328e6fdee551897bddb41f673aeec9a36a95b615dd620e3a543630682123"};
#if TOLVANE_TESTING
    applyTestPin(p);
#endif
    return p;
  }();
  return pin;
}

const KokoroSnapshotPin& kokoroANEPin() {
  // The neural-engine build's repository, and a revision that stays a
  // placeholder until a release pins its models.
  static const KokoroSnapshotPin pin{"kokoro-82m-ane",
                                     "neural_tts",
                                     "CoreMLSpeech",
                                     "FluidInference/kokoro-82m-coreml",
                                     "3c1e5d2a9b4f6e8d7c0a1b2c3d4e5f60718293a4",
                                     ""};
  return pin;
}

}  // namespace tolvane
