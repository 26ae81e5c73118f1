// The "documents" job family: text recognition on Tesseract and PDF
// operations on qpdf, Poppler and cairo, opened by the service with the first
// such job.
#include "compute-service/Handlers/document_handlers.h"
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_KIND_FAMILY(
    served(kVisionOCR, visionOCRKind(), sealedVisionOCRKind()),
    served(kPDFOperations, pdfKitOpsKind(), sealedPDFKitOpsKind()))
