#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeVisionOCR:input:reply: — the multi-document payload read whole (at
// most 100 MiB), its images and PDF pages recognised, the result document
// answered inline. No model is kept.
PlainKind visionOCRKind();
// executeSealedVisionOCR:ciphertext:reply: — the decrypted payload read
// whole, recognised, the result document sealed as the reply's file.
SealedKind sealedVisionOCRKind();

// executePDFKitOps:input:reply: — the input bundle as a private copy (at
// most 1 GiB + 512 bytes), one PDF operation run on its documents; the
// result answered inline or handed back as one PDF or one bundle of PDFs.
PlainKind pdfKitOpsKind();
// executeSealedPDFKitOps:ciphertext:reply: — the decrypted input bundle
// unpacked into the request and its documents, the operation run, its result
// packed behind checked metadata and sealed as the reply's file.
SealedKind sealedPDFKitOpsKind();

}  // namespace tolvane::handlers
