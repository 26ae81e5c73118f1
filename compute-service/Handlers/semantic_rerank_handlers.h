// The semantic rerank job methods on the system's English word vectors at
// `wordVectors`: plain (executeRerank:reply:) and sealed
// (executeSealedRerank:reply:).
#pragma once

#include <filesystem>

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind semanticRerankKind(std::filesystem::path wordVectors);
SealedKind sealedSemanticRerankKind(std::filesystem::path wordVectors);

}  // namespace tolvane::handlers
