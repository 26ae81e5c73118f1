/*
 * Turns a rerank task's JSON object into typed input and moves that input into a worker request.
 * inputOf checks presence and JSON types itself, then builds a trial request through setInput, so
 * bad lengths and counts are refused before it returns.
 */
#include "app/Runners/xpc_mlx_rerank_runner.h"

#include "app/Runners/runner_error.h"

namespace tolvane {

template <>
void XPCMLXRerankRunner::setInput(XPCMLXRerankRequest& request, XPCMLXRerankInput input) {
  request.query = std::move(input.query);
  request.documents = std::move(input.documents);
  request.instruction = std::move(input.instruction);
}

template <>
XPCMLXRerankInput XPCMLXRerankRunner::inputOf(const json::Json& object, const TaskAssignment& task) {
  XPCMLXRerankInput input;
  const auto query = object.find("query");
  const auto documents = object.find("documents");
  bool usable = query != object.end() && query->is_string() && documents != object.end() && documents->is_array();
  if (usable) {
    input.query = query->get<std::string>();
    for (const json::Json& document : *documents) {
      // One non-text entry refuses the whole array: ["d", 2] fails although "d" was already
      // copied.
      if (!document.is_string()) {
        usable = false;
        break;
      }
      input.documents.push_back(document.get<std::string>());
    }
  }
  if (!usable)
    throw RunnerError::executionFailed("input_rejected: rerank input needs a text query and a text documents array");
  // An absent or null instruction stays unset, while "" is kept as text and goes on to the
  // request's own checks.
  if (const auto instruction = object.find("instruction"); instruction != object.end() && !instruction->is_null()) {
    if (!instruction->is_string()) throw RunnerError::executionFailed("input_rejected: rerank instruction must be text");
    input.instruction = instruction->get<std::string>();
  }
  // The built request is dropped; the call matters for what it throws. setInput takes its input by
  // value, so the lambda hands it a copy and the returned input stays whole.
  modelRequest<XPCMLXRerankRequest>(task.id, task.requirements.modelId.value_or(""), kProbeManifest,
                                     [&input](XPCMLXRerankRequest& probe) { setInput(probe, input); });
  return input;
}

}  // namespace tolvane
