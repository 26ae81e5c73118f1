#include "app/Runners/xpc_mlx_embed_runner.h"

#include "app/Execution/job_kinds.h"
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
  return decodeReplyFor<XPCMLXEmbedResponse>(reply, XPCMLXEmbedRequest::kReplyMaxBytes, request,
                                             XPCMLXEmbedContractError::malformedResponse);
}

asio::awaitable<RunnerResult> XPCMLXEmbedRunner::doExecute(Progress progress) {
  const auto texts = [](const XPCMLXEmbedRequest& sent) {
    return std::map<std::string, double>{{"texts", static_cast<double>(sent.inputs.size())}};
  };
  asio::awaitable<RunnerResult> running =
      runPlainJob<XPCMLXEmbedRequest>(&inputsOf, &setInputs, job_kinds::kMLXEmbed.plain,
                                      XPCMLXEmbedContractError::malformedResponse, &checkedReply, texts, progress);
  co_return co_await std::move(running);
}

}  // namespace tolvane
