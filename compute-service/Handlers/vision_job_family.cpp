// The "vision" job family: image and document prompts and captioning, with
// Poppler and the image codecs they decode with, opened by the service with
// the first of them (compute-service/README.md).
#include "compute-service/Handlers/vision_language_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::handlers::visionLanguageJobs())
