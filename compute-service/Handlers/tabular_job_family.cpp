// The "tabular" job family: tabular model training on XGBoost, opened by the
// service with the first such job.
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/tabular_training_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_KIND_FAMILY(
    served(kTabularTraining, createMLTrainKind(), sealedCreateMLTrainKind()))
