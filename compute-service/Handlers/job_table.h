// The job methods of the compute service and what serves each: the frames
// with a worker where this build has one, else the unsupported answer
// (ComputeServiceError unsupportedRunner, after the claim like any job).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "compute-service/Handlers/language_model_handlers.h"
#include "compute-service/compute_service.h"

namespace tolvane::handlers {

// What the model workers of the job methods run on; by default the service's own.
struct JobEnvironments {
  ChatEnvironmentSource chat = chatEnvironment;
  RerankEnvironmentSource rerank = rerankEnvironment;
  lm::ChatBatchHost* chatBatchHost = nullptr;  // null: the process's shared host
};

// Every job method of the method table (all but the executor-key methods,
// the legacy execute, the polls and cancel). The methods of the job family
// modules answer unsupportedRunner here; the service puts their loading
// handlers over them (compute-service/JobFamilies/job_family_handlers.h).
std::shared_ptr<const ComputeService::JobTable> computeServiceJobTable(const JobEnvironments& environments = {});

// The job methods that answer unsupportedRunner in this build.
std::vector<std::string_view> unsupportedJobMethods();

// Claims the process and answers unsupportedRunner (busy when the claim is refused).
ComputeService::JobHandler unsupportedHandler();

}  // namespace tolvane::handlers
