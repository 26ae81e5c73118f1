#include "app/Runners/xpc_mlx_embed_runner.h"

#include "app/Execution/job_kinds.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

}  // namespace

XPCMLXEmbedRunner::XPCMLXEmbedRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment)
    : SignedModelRunner(std::move(executor), std::move(environment),
                        SignedModelValues{kWorkloadID, MLXModelKind::embedding, ServedCatalogStore::Family::mlxEmbed,
                                          "embedding",
                                          "input_rejected: MLX embeddings require a standard, assignment-scoped task",
                                          kPayloadMaxBytes}) {}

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
  XPCMLXEmbedRequest probe;
  probe.taskID = task.id;
  probe.modelID = task.requirements.modelId.value_or("");
  probe.signedManifestJSON = kProbeManifest;
  probe.inputs = texts;
  probe.validate();
  return texts;
}

XPCMLXEmbedResponse XPCMLXEmbedRunner::checkedReply(const std::string& reply, const XPCMLXEmbedRequest& request) {
  if (reply.size() > XPCMLXEmbedRequest::kReplyMaxBytes) contracts::raise(XPCMLXEmbedContractError::malformedResponse);
  XPCMLXEmbedResponse response;
  try {
    response = XPCMLXEmbedResponse::fromJson(json::parse(reply));
    response.validate(request);
  } catch (const std::exception&) {
    // Undecodable, not JSON inside, or failing its check.
    contracts::raise(XPCMLXEmbedContractError::malformedResponse);
  }
  return response;
}

asio::awaitable<RunnerResult> XPCMLXEmbedRunner::doExecute(Progress progress) {
  std::vector<std::string> inputs;
  const auto takeInput = [&inputs](const json::Json& object, const TaskAssignment& task) {
    inputs = inputsOf(object, task);
  };
  asio::awaitable<PlainJob> preparing = preparePlainJob(takeInput, progress);
  PlainJob job = co_await std::move(preparing);
  XPCMLXEmbedRequest request;
  request.taskID = job.task.id;
  request.modelID = job.entry.id;
  request.signedManifestJSON = std::move(job.signedManifestJSON);
  request.inputs = std::move(inputs);
  request.residentIdleSeconds = job.task.residentIdleSeconds;
  request.validate();

  const auto malformed = [] { contracts::raise(XPCMLXEmbedContractError::malformedResponse); };
  asio::awaitable<std::string> sending =
      sendPlainRequest(std::string(job_kinds::kMLXEmbed.plain), request.encode(), malformed, progress);
  const std::string reply = co_await std::move(sending);
  const XPCMLXEmbedResponse response = checkedReply(reply, request);
  co_return completed(job.task, response,
                      {{"texts", static_cast<double>(request.inputs.size())},
                       {"tokens_in", static_cast<double>(response.tokenCount)}},
                      progress);
}

}  // namespace tolvane
