/*
 * Maps each job selector to the handler that serves it. builtJobs lists the workers, and
 * computeServiceJobTable walks kComputeServiceSelectors, taking the built handler or else
 * unsupportedHandler. unsupportedJobMethods makes the same walk with the same tests, so its list
 * matches the fallback entries of the table.
 */
#include "compute-service/Handlers/job_table.h"

#include <map>

#include "app/Execution/compute_service_protocol.h"
#include "compute-service/Handlers/cpu_bench_handlers.h"
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/reply_error.h"
#include "compute-service/Handlers/semantic_rerank_handlers.h"
#include "compute-service/Handlers/sentence_embedding_handlers.h"
#include "platform/language/word_vectors.h"

namespace tolvane::handlers {
namespace {

// Chosen by name alone: "executeCPUBench:reply:" passes and "cancel:" does not. The legacy execute
// shares the prefix, so it is excluded by its own comparison.
bool isJobMethod(std::string_view selector) {
  return selector.starts_with("execute") && selector != job_kinds::kLegacyExecute && !selector.starts_with("execution");
}

// The job methods with a worker in this build.
ComputeService::JobTable builtJobs(const JobEnvironments& environments) {
  using namespace job_kinds;
  const auto words = language::englishWordVectorsPath();
  // An entry here takes effect only if its selector is also in kComputeServiceSelectors.
  return kindTable({
      served(kCPUBench, cpuBenchKind(), sealedCpuBenchKind()),
      ServedKind{&kChat, chatHandler(environments.chat, environments.chatBatchHost),
                 sealedHandler(sealedChatKind(environments.chat)), {}},
      served(kMLXRerank, rerankKind(environments.rerank)),
      served(kSentenceEmbedding, sentenceEmbeddingKind(words), sealedSentenceEmbeddingKind(words)),
      served(kSemanticRerank, semanticRerankKind(words), sealedSemanticRerankKind(words)),
  });
}

}  // namespace

ComputeService::JobHandler unsupportedHandler() {
  // The message is left unnamed because it is never decoded: a malformed request gets the same
  // answer as a valid one.
  return [](const std::shared_ptr<ComputeService>& service, xpc::Message, xpc::ReplyHandle reply) {
    const int code = static_cast<int>(ComputeServiceError::unsupportedRunner);
    service->claimAndAnswerError(reply, DomainError(kComputeServiceErrorDomain, code,
                                                    genericErrorDescription(kComputeServiceErrorDomain, code)));
  };
}

std::shared_ptr<const ComputeService::JobTable> computeServiceJobTable(const JobEnvironments& environments) {
  const auto jobs = builtJobs(environments);
  auto table = std::make_shared<ComputeService::JobTable>();
  for (std::string_view selector : kComputeServiceSelectors) {
    if (!isJobMethod(selector)) continue;
    const auto built = jobs.find(selector);
    (*table)[std::string(selector)] = built != jobs.end() ? built->second : unsupportedHandler();
  }
  return table;
}

std::vector<std::string_view> unsupportedJobMethods() {
  // Default environments are enough, since they change the handlers and not which methods have
  // one.
  const auto jobs = builtJobs({});
  std::vector<std::string_view> methods;
  for (std::string_view selector : kComputeServiceSelectors)
    if (isJobMethod(selector) && jobs.count(selector) == 0) methods.push_back(selector);
  return methods;
}

}  // namespace tolvane::handlers
