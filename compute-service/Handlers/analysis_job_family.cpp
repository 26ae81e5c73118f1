// The "analysis" job family: image analysis, optical flow and trajectories on
// OpenCV and ZBar, opened by the service with the first of them
// (compute-service/README.md).
#include "compute-service/Handlers/vision_analysis_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::handlers::visionAnalysisJobs())
