// The "tabular" job family: tabular model training on XGBoost, opened by the
// service with the first such job.
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/tabular_training_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

namespace {

tolvane::ComputeService::JobTable familyJobs() {
  using namespace tolvane::handlers;
  using namespace tolvane::job_kinds;
  return kindTable({
      served(kTabularTraining, createMLTrainKind(), sealedCreateMLTrainKind()),
  });
}

}  // namespace

TOLVANE_JOB_FAMILY(familyJobs())
