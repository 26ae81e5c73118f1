// The job methods of the family modules in the service's job table: each is
// served by a handler that opens its family's module on first use (once per
// process, on the request's strand; later calls find it open) and hands the
// request to the module's handler. A refused module is refused for the life
// of the process: every call claims the process like any job and answers the
// refusal's DomainError (TolvaneComputeService.JobFamilyError), which names
// the file and the reason; the refusal is also logged.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "compute-service/JobFamilies/job_family.h"

namespace tolvane::families {

// `table` with the methods of `families` served from modules in `folder`
// (replacing the unsupported answers the built-in table has for them).
std::shared_ptr<const ComputeService::JobTable> withJobFamilies(std::shared_ptr<const ComputeService::JobTable> table,
                                                                const std::vector<JobFamilyDeclaration>& families,
                                                                const std::filesystem::path& folder);

}  // namespace tolvane::families
