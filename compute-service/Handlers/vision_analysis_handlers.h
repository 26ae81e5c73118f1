// The image analysis, optical-flow and trajectory job methods, plain and
// sealed, on OpenCV and ZBar (compute-service/VisionAnalysis). Served from
// the "analysis" job family module.
#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind visionAnalysisKind();
SealedKind sealedVisionAnalysisKind();
PlainKind visionOpticalFlowKind();
SealedKind sealedVisionOpticalFlowKind();
PlainKind visionTrajectoryKind();
SealedKind sealedVisionTrajectoryKind();

// The family's table: the six methods above by their selectors.
ComputeService::JobTable visionAnalysisJobs();

}  // namespace tolvane::handlers
