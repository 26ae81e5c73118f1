// The per-family list of the job kinds (docs/job-kinds.md), written from the
// descriptors of job_kinds.h.
#pragma once

#include <string>

namespace tolvane::job_kinds {

// The whole document, Markdown.
std::string familiesDocument();

}  // namespace tolvane::job_kinds
