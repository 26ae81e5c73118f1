// The language-model job methods on the handler frames: plain chat (the
// exclusive path, or a chat row when the request names a batch group and a
// row limit), sealed chat and plain rerank.
#pragma once

#include <functional>

#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "compute-service/LanguageModelWorkers/rerank_worker.h"

namespace tolvane::lm {
class ChatBatchHost;
}

namespace tolvane::handlers {

// Where a kind gets its worker's environment, once for each job, on the
// job's clock (it outlives the environment).
using ChatEnvironmentSource = std::function<lm::ChatWorkerEnvironment(const exec::Clock& clock)>;
using RerankEnvironmentSource = std::function<lm::RerankWorkerEnvironment(const exec::Clock& clock)>;

// The plain chat method: chat rows go to the chat-row entry on `batchHost`
// (null: the process's shared host), every other request (and every refusal
// of decoding) to the plain frame of chatKind.
ComputeService::JobHandler chatHandler(ChatEnvironmentSource environment, lm::ChatBatchHost* batchHost);
PlainKind chatKind(ChatEnvironmentSource environment);
SealedKind sealedChatKind(ChatEnvironmentSource environment);
// The sealed chat on `run`, which answers the decrypted request with the
// worker's response and the backend that ran it (the sealed reply's
// "backend", absent when empty).
using SealedChatRun = std::function<lm::ChatRun(const XPCMLXLLMRequest& request, const JobContext& context)>;
SealedKind sealedChatKind(SealedChatRun run);
PlainKind rerankKind(RerankEnvironmentSource environment);

// What the workers run on in the service: the verified model store, the
// process's resident model store and the generated memory profiles.
lm::ChatWorkerEnvironment chatEnvironment(const exec::Clock& clock);
lm::RerankWorkerEnvironment rerankEnvironment(const exec::Clock& clock);
// The memory admission of the language-model and vision-language workers and
// the batch host, on the build's measured profiles.
const lm::MemoryAdmission& languageModelAdmission();

}  // namespace tolvane::handlers
