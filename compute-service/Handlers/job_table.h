// The job methods of the compute service and what serves each: the frames
// with a worker where this build has one, else the unsupported answer
// (ComputeServiceError unsupportedRunner, after the claim like any job).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "compute-service/compute_service.h"

namespace tolvane::handlers {

// Every job method of the method table (all but the executor-key methods,
// the legacy execute, the polls and cancel).
std::shared_ptr<const ComputeService::JobTable> computeServiceJobTable();

// The job methods that answer unsupportedRunner in this build.
std::vector<std::string_view> unsupportedJobMethods();

// Claims the process and answers unsupportedRunner (busy when the claim is refused).
ComputeService::JobHandler unsupportedHandler();

}  // namespace tolvane::handlers
