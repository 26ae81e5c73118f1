// The "tabular" job family: tabular model training on XGBoost, opened by the
// service with the first such job.
#include "compute-service/Handlers/tabular_training_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeCreateMLTrain:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::createMLTrainKind())},
    {"executeSealedCreateMLTrain:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedCreateMLTrainKind())},
})
