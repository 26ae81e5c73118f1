#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeMLXEmbed:reply: — text embeddings on the array library; the model
// stays resident between requests.
PlainKind mlxEmbedKind();

}  // namespace tolvane::handlers
