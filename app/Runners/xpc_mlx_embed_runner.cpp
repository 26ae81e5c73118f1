#include "app/Runners/xpc_mlx_embed_runner.h"

#include "app/Execution/text_scoring_lanes.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

void setInputs(XPCMLXEmbedRequest& request, std::vector<std::string> texts) { request.inputs = std::move(texts); }

}  // namespace

std::vector<std::string> XPCMLXEmbedRunner::inputsOf(const json::Json& object, const TaskAssignment& task) {
  std::vector<std::string> texts;
  const auto input = object.find("input");
  bool usable = false;
  if (input != object.end() && input->is_array()) {
    usable = true;
    for (const json::Json& text : *input) {
      if (!text.is_string()) {
        usable = false;
        break;
      }
      texts.push_back(text.get<std::string>());
    }
  }
  if (!usable && input != object.end() && input->is_string()) {
    texts = {input->get<std::string>()};
    usable = true;
  }
  if (!usable) throw RunnerError::executionFailed("input_rejected: embedding input must be text or a text array");
  modelRequest<XPCMLXEmbedRequest>(task.id, task.requirements.modelId.value_or(""), kProbeManifest,
                                    [&texts](XPCMLXEmbedRequest& probe) { setInputs(probe, texts); });
  return texts;
}

XPCMLXEmbedResponse XPCMLXEmbedRunner::checkedReply(const std::string& reply, const XPCMLXEmbedRequest& request) {
  return checkedScoringReply(job_kinds::kEmbedLane, reply, request);
}

asio::awaitable<RunnerResult> XPCMLXEmbedRunner::doExecute(Progress progress) {
  return runPlainJob(job_kinds::kEmbedLane, &inputsOf, &setInputs, &checkedReply, std::move(progress));
}

}  // namespace tolvane
