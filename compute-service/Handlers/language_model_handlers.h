// The language-model job methods on the handler frames: plain chat (the
// exclusive path; a request naming a batch group and row limit is a chat row,
// not served by this build), sealed chat and plain rerank.
#pragma once

#include <functional>

#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/LanguageModelWorkers/chat_worker.h"
#include "compute-service/LanguageModelWorkers/rerank_worker.h"

namespace tolvane::handlers {

PlainKind chatKind();
SealedKind sealedChatKind();
PlainKind rerankKind();

// What the workers run on in the service: the verified model store, the
// process's resident model store, the generated memory profiles and the
// system clock.
lm::ChatWorkerEnvironment chatEnvironment();
lm::RerankWorkerEnvironment rerankEnvironment();

#ifdef TOLVANE_TESTING
// Replaces the environments for the tests of this process (empty: the real ones).
void setLanguageModelEnvironmentsForTesting(std::function<lm::ChatWorkerEnvironment()> chat,
                                            std::function<lm::RerankWorkerEnvironment()> rerank);
#endif

}  // namespace tolvane::handlers
