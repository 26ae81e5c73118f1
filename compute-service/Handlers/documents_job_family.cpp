// The "documents" job family: text recognition on Tesseract and PDF
// operations on qpdf, Poppler and cairo, opened by the service with the first
// such job.
#include "compute-service/Handlers/document_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeVisionOCR:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::visionOCRKind())},
    {"executeSealedVisionOCR:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedVisionOCRKind())},
    {"executePDFKitOps:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::pdfKitOpsKind())},
    {"executeSealedPDFKitOps:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedPDFKitOpsKind())},
})
