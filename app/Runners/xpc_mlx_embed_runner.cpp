#include "app/Runners/xpc_mlx_embed_runner.h"

#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

constexpr char kEmbedMethod[] = "executeMLXEmbed:reply:";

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
  const TaskAssignment task = beginExecution();
  const MLXCatalogEntry entry = authorizedEntry(task);
  asio::awaitable<json::Json> reading = readPayloadObject(task);
  const json::Json object = co_await std::move(reading);
  std::vector<std::string> inputs = inputsOf(object, task);

  asio::awaitable<std::string> preparing = prepareSignedModel(task, entry, progress);
  std::string signedManifest = co_await std::move(preparing);
  XPCMLXEmbedRequest request;
  request.taskID = task.id;
  request.modelID = entry.id;
  request.signedManifestJSON = std::move(signedManifest);
  request.inputs = std::move(inputs);
  request.residentIdleSeconds = task.residentIdleSeconds;
  request.validate();

  checkBeforeSending(progress);
  const auto malformed = [] { contracts::raise(XPCMLXEmbedContractError::malformedResponse); };
  asio::awaitable<std::string> sending = executeIsolated(kEmbedMethod, request.encode(), malformed);
  const std::string reply = co_await std::move(sending);
  const XPCMLXEmbedResponse response = checkedReply(reply, request);
  checkAfterReply();
  MLXChatRunnerSupport::recordResidency(jobContext(), response.residentHit.value_or(false),
                                        request.residentIdleSeconds);
  progress(1.0, std::nullopt);
  co_return inlineResult(task, response,
                         {{"texts", static_cast<double>(request.inputs.size())},
                          {"tokens_in", static_cast<double>(response.tokenCount)}});
}

}  // namespace tolvane
