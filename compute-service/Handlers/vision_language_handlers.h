// The vision-language job methods on the handler frames: the plain and sealed
// prompt kinds ("mlx_vlm") and the plain and sealed captioning kinds
// ("coreml_vision"), all answered by the vision-language worker. Plain kinds
// read their multi-document payload file whole (at most 100 MiB) and keep the
// model resident; sealed kinds decrypt it first and keep nothing.
#pragma once

#include <functional>

#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/VisionLanguage/vlm_worker.h"
#include "compute-service/compute_service.h"

namespace tolvane::handlers {

// Where a kind gets the worker's environment, once for each job, on the job's
// clock (it outlives the environment).
using VisionLanguageEnvironmentSource = std::function<vlm::VLMWorkerEnvironment(const exec::Clock& clock)>;

PlainKind visionLanguageKind(VisionLanguageEnvironmentSource environment);
SealedKind sealedVisionLanguageKind(VisionLanguageEnvironmentSource environment);
PlainKind captionKind(VisionLanguageEnvironmentSource environment);
SealedKind sealedCaptionKind(VisionLanguageEnvironmentSource environment);

// What the worker runs on in the service: the verified model store, the
// process's resident model store, the generated memory profiles, the host's
// engine runtime and the in-house engine library.
vlm::VLMWorkerEnvironment visionLanguageEnvironment(const exec::Clock& clock);

// The four methods of the "vision" job family (Poppler and the image codecs
// come with it), each on `environment`.
ComputeService::JobTable visionLanguageJobs(VisionLanguageEnvironmentSource environment = visionLanguageEnvironment);

}  // namespace tolvane::handlers
