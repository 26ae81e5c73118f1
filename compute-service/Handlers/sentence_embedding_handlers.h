// The sentence-embedding job methods: plain (executeEmbedding:reply:) and
// sealed (executeSealedEmbedding:reply:), both on the system's English word
// vectors at `wordVectors` (the service passes the system's file).
#pragma once

#include <filesystem>

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind sentenceEmbeddingKind(std::filesystem::path wordVectors);
SealedKind sealedSentenceEmbeddingKind(std::filesystem::path wordVectors);

}  // namespace tolvane::handlers
