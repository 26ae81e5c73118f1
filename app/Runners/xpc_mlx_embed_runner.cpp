#include "app/Runners/xpc_mlx_embed_runner.h"

#include "app/Execution/job_kinds.h"
#include "app/Runners/runner_error.h"

namespace tolvane {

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
                                    [&texts](XPCMLXEmbedRequest& probe) { probe.inputs = texts; });
  return texts;
}

XPCMLXEmbedResponse XPCMLXEmbedRunner::checkedReply(const std::string& reply, const XPCMLXEmbedRequest& request) {
  return decodeReplyFor<XPCMLXEmbedResponse>(reply, XPCMLXEmbedRequest::kReplyMaxBytes, request,
                                             XPCMLXEmbedContractError::malformedResponse);
}

asio::awaitable<RunnerResult> XPCMLXEmbedRunner::doExecute(Progress progress) {
  const auto fill = [](XPCMLXEmbedRequest& r, std::vector<std::string> inputs) { r.inputs = std::move(inputs); };
  const auto metering = [](const XPCMLXEmbedRequest& sent, const XPCMLXEmbedResponse& response) {
    return std::map<std::string, double>{{"texts", static_cast<double>(sent.inputs.size())},
                                         {"tokens_in", static_cast<double>(response.tokenCount)}};
  };
  asio::awaitable<RunnerResult> running =
      runPlainJob<XPCMLXEmbedRequest>(&inputsOf, fill, job_kinds::kMLXEmbed.plain,
                                      XPCMLXEmbedContractError::malformedResponse, &checkedReply, metering, progress);
  co_return co_await std::move(running);
}

}  // namespace tolvane
