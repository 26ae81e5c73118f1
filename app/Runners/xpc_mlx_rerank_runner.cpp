#include "app/Runners/xpc_mlx_rerank_runner.h"

#include "app/Execution/text_scoring_lanes.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

void setInput(XPCMLXRerankRequest& request, XPCMLXRerankRunner::Input input) {
  request.query = std::move(input.query);
  request.documents = std::move(input.documents);
  request.instruction = std::move(input.instruction);
}

}  // namespace

XPCMLXRerankRunner::Input XPCMLXRerankRunner::inputOf(const json::Json& object, const TaskAssignment& task) {
  Input input;
  const auto query = object.find("query");
  const auto documents = object.find("documents");
  bool usable = query != object.end() && query->is_string() && documents != object.end() && documents->is_array();
  if (usable) {
    input.query = query->get<std::string>();
    for (const json::Json& document : *documents) {
      if (!document.is_string()) {
        usable = false;
        break;
      }
      input.documents.push_back(document.get<std::string>());
    }
  }
  if (!usable)
    throw RunnerError::executionFailed("input_rejected: rerank input needs a text query and a text documents array");
  if (const auto instruction = object.find("instruction"); instruction != object.end() && !instruction->is_null()) {
    if (!instruction->is_string()) throw RunnerError::executionFailed("input_rejected: rerank instruction must be text");
    input.instruction = instruction->get<std::string>();
  }
  modelRequest<XPCMLXRerankRequest>(task.id, task.requirements.modelId.value_or(""), kProbeManifest,
                                     [&input](XPCMLXRerankRequest& probe) { setInput(probe, input); });
  return input;
}

XPCMLXRerankResponse XPCMLXRerankRunner::checkedReply(const std::string& reply, const XPCMLXRerankRequest& request) {
  return checkedScoringReply(job_kinds::kRerankLane, reply, request);
}

asio::awaitable<RunnerResult> XPCMLXRerankRunner::doExecute(Progress progress) {
  return runPlainJob(job_kinds::kRerankLane, &inputOf, &setInput, &checkedReply, std::move(progress));
}

}  // namespace tolvane
