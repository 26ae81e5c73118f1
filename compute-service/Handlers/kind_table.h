// A job table made from the job kinds' descriptors (app/Execution/job_kinds.h):
// each served kind gives the handlers of its methods, and the table takes
// their names from the descriptor, so no selector is written twice.
#pragma once

#include <vector>

#include "app/Execution/job_kinds.h"
#include "compute-service/Handlers/handler_frame.h"
#include "compute-service/compute_service.h"

namespace tolvane::handlers {

struct ServedKind {
  const job_kinds::JobKind* kind = nullptr;
  ComputeService::JobHandler plain;
  ComputeService::JobHandler sealed;     // empty: the sealed method is not served here
  ComputeService::JobHandler plainAlso;  // the kind's second plain method
};

// The plain frame for the kind's plain method, the sealed frame for its sealed one.
ServedKind served(const job_kinds::JobKind& kind, PlainKind plain);
ServedKind served(const job_kinds::JobKind& kind, PlainKind plain, SealedKind sealed);
ServedKind served(const job_kinds::JobKind& kind, PlainKind plain, PlainKind plainAlso, SealedKind sealed);

// Throws std::logic_error for a handler given for a method the kind does not
// have, or a method served twice: a fault of the build, found at the table's
// first use.
ComputeService::JobTable kindTable(const std::vector<ServedKind>& kinds);

}  // namespace tolvane::handlers

// A job family module's entry (compute-service/JobFamilies/job_family.h,
// which the module's unit includes) whose table is the kinds it serves:
//   TOLVANE_KIND_FAMILY(served(kHEIC, heicKind(), sealedHEICKind()), ...)
// with the handler and descriptor names in scope.
#define TOLVANE_KIND_FAMILY(...)          \
  TOLVANE_JOB_FAMILY([] {                 \
    using namespace ::tolvane::handlers;  \
    using namespace ::tolvane::job_kinds; \
    return kindTable({__VA_ARGS__});      \
  }())
