#include "app/Runners/xpc_mlx_rerank_runner.h"

#include "app/Runners/mlx_chat_runner_support.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

constexpr char kRerankMethod[] = "executeMLXRerank:reply:";

}  // namespace

XPCMLXRerankRunner::XPCMLXRerankRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment)
    : SignedModelRunner(std::move(executor), std::move(environment),
                        SignedModelValues{kWorkloadID, MLXModelKind::rerank, ServedCatalogStore::Family::mlxRerank,
                                          "rerank",
                                          "input_rejected: MLX reranking requires a standard, assignment-scoped task",
                                          kPayloadMaxBytes}) {}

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
  XPCMLXRerankRequest probe;
  probe.taskID = task.id;
  probe.modelID = task.requirements.modelId.value_or("");
  probe.signedManifestJSON = kProbeManifest;
  probe.query = input.query;
  probe.documents = input.documents;
  probe.instruction = input.instruction;
  probe.validate();
  return input;
}

XPCMLXRerankResponse XPCMLXRerankRunner::checkedReply(const std::string& reply,
                                                      const XPCMLXRerankRequest& request) {
  if (reply.size() > XPCMLXRerankRequest::kReplyMaxBytes) contracts::raise(XPCMLXRerankContractError::malformedResponse);
  XPCMLXRerankResponse response;
  try {
    response = XPCMLXRerankResponse::fromJson(json::parse(reply));
    response.validate(request);
  } catch (const std::exception&) {
    // Undecodable, not JSON inside, or failing its check.
    contracts::raise(XPCMLXRerankContractError::malformedResponse);
  }
  return response;
}

asio::awaitable<RunnerResult> XPCMLXRerankRunner::doExecute(Progress progress) {
  const TaskAssignment task = beginExecution();
  const MLXCatalogEntry entry = authorizedEntry(task);
  asio::awaitable<json::Json> reading = readPayloadObject(task);
  const json::Json object = co_await std::move(reading);
  Input input = inputOf(object, task);

  asio::awaitable<std::string> preparing = prepareSignedModel(task, entry, progress);
  std::string signedManifest = co_await std::move(preparing);
  XPCMLXRerankRequest request;
  request.taskID = task.id;
  request.modelID = entry.id;
  request.signedManifestJSON = std::move(signedManifest);
  request.query = std::move(input.query);
  request.documents = std::move(input.documents);
  request.instruction = std::move(input.instruction);
  request.residentIdleSeconds = task.residentIdleSeconds;
  request.validate();

  checkBeforeSending(progress);
  const auto malformed = [] { contracts::raise(XPCMLXRerankContractError::malformedResponse); };
  asio::awaitable<std::string> sending = executeIsolated(kRerankMethod, request.encode(), malformed);
  const std::string reply = co_await std::move(sending);
  const XPCMLXRerankResponse response = checkedReply(reply, request);
  checkAfterReply();
  MLXChatRunnerSupport::recordResidency(jobContext(), response.residentHit.value_or(false),
                                        request.residentIdleSeconds);
  progress(1.0, std::nullopt);
  co_return inlineResult(task, response,
                         {{"pairs", static_cast<double>(request.documents.size())},
                          {"tokens_in", static_cast<double>(response.tokenCount)}});
}

}  // namespace tolvane
