#include "app/Runners/placeholder_runners.h"

#include "app/Runners/runner_error.h"

namespace tolvane {

const std::vector<PlaceholderRunner::Values>& PlaceholderRunner::all() {
  static const std::vector<Values> kRunners = {
      {"blender_metal", EngineClass::gpu, "Blender rendering workloads aren't enabled on this build yet."},
      {"xcode_build", EngineClass::cpu, "Xcode build workloads aren't enabled on this build yet."},
      {"webkit_test", EngineClass::cpu, "Safari / WebKit testing isn't enabled on this build yet."},
      {"notarize", EngineClass::cpu, "Notarization / code-signing isn't enabled on this build yet."},
      {"coreml_convert", EngineClass::cpu, "Core ML model conversion isn't enabled on this build yet."},
      {"xctest_runner", EngineClass::cpu, "The iOS test farm isn't enabled on this build yet.", true},
  };
  return kRunners;
}

asio::awaitable<RunnerResult> PlaceholderRunner::doExecute(Progress) {
  if (values_.requiresPreparedTask && !holdsTask()) throw RunnerError::notPrepared();
  throw RunnerError::executionFailed(values_.refusal);
  co_return RunnerResult{};
}

}  // namespace tolvane
