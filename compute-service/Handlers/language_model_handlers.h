// The language-model job methods on the handler frames: plain chat (the
// exclusive path, or a chat row when the request names a batch group and a
// row limit), sealed chat and plain rerank.
#pragma once

#include <functional>

#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "compute-service/LanguageModelWorkers/rerank_worker.h"

namespace tolvane::handlers {

// The plain chat method: chat rows go to the chat-row entry, every other
// request (and every refusal of decoding) to the plain frame of chatKind.
ComputeService::JobHandler chatHandler();
PlainKind chatKind();
SealedKind sealedChatKind();
PlainKind rerankKind();

// What the workers run on in the service: the verified model store, the
// process's resident model store, the generated memory profiles and the
// system clock.
lm::ChatWorkerEnvironment chatEnvironment();
lm::RerankWorkerEnvironment rerankEnvironment();
// The memory admission of the language-model and vision-language workers and
// the batch host, on the build's measured profiles.
const lm::MemoryAdmission& languageModelAdmission();

#ifdef TOLVANE_TESTING
// Replaces the environments for the tests of this process (empty: the real ones).
void setLanguageModelEnvironmentsForTesting(std::function<lm::ChatWorkerEnvironment()> chat,
                                            std::function<lm::RerankWorkerEnvironment()> rerank);
#endif

}  // namespace tolvane::handlers
