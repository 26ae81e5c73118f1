#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeMLXFinetune:reply: — a LoRA adapter trained on the request's texts;
// the report goes back as JSON and the adapter as the reply's file (removed
// once the reply has left). No model stays resident.
PlainKind mlxFinetuneKind();

// executeSealedMLXFinetune:ciphertext:reply: — the same training on the
// texts of the decrypted input bundle; the report (sorted keys) and the
// adapter are packed into one output bundle, which goes back encrypted.
SealedKind sealedMLXFinetuneKind();

}  // namespace tolvane::handlers
