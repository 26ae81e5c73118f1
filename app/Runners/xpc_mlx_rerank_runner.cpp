#include "app/Runners/xpc_mlx_rerank_runner.h"

#include "app/Execution/job_kinds.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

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
  Input input;
  const auto takeInput = [&input](const json::Json& object, const TaskAssignment& task) {
    input = inputOf(object, task);
  };
  asio::awaitable<PlainJob> preparing = preparePlainJob(takeInput, progress);
  PlainJob job = co_await std::move(preparing);
  XPCMLXRerankRequest request;
  request.taskID = job.task.id;
  request.modelID = job.entry.id;
  request.signedManifestJSON = std::move(job.signedManifestJSON);
  request.query = std::move(input.query);
  request.documents = std::move(input.documents);
  request.instruction = std::move(input.instruction);
  request.residentIdleSeconds = job.task.residentIdleSeconds;
  request.validate();

  const auto malformed = [] { contracts::raise(XPCMLXRerankContractError::malformedResponse); };
  asio::awaitable<std::string> sending =
      sendPlainRequest(std::string(job_kinds::kMLXRerank.plain), request.encode(), malformed, progress);
  const std::string reply = co_await std::move(sending);
  const XPCMLXRerankResponse response = checkedReply(reply, request);
  co_return completed(job.task, response,
                      {{"pairs", static_cast<double>(request.documents.size())},
                       {"tokens_in", static_cast<double>(response.tokenCount)}},
                      progress);
}

}  // namespace tolvane
