// The "image" job family: image filters on OpenCV and HEIC conversion on
// libheif, opened by the service with the first of them
// (compute-service/README.md).
#include "compute-service/Handlers/image_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeHEIC:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::heicKind())},
    {"executeSealedHEIC:ciphertext:reply:", tolvane::handlers::sealedHandler(tolvane::handlers::sealedHEICKind())},
    {"executeImageFilter:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::imageFilterKind())},
    {"executeSealedImageFilter:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedImageFilterKind())},
})
