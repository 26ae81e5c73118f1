// The "image" job family: image filters on OpenCV and HEIC conversion on
// libheif, opened by the service with the first of them
// (compute-service/README.md).
#include "compute-service/Handlers/image_handlers.h"
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_KIND_FAMILY(
    served(kHEIC, heicKind(), sealedHEICKind()),
    served(kImageFilter, imageFilterKind(), sealedImageFilterKind()))
