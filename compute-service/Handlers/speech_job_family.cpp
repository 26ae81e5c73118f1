// The "speech" job family: system speech synthesis on eSpeak NG, opened by
// the service with the first such job.
#include "compute-service/Handlers/system_speech_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeSpeechSynthesis:reply:", tolvane::handlers::plainHandler(tolvane::handlers::speechSynthesisKind())},
    {"executeSealedSpeechSynthesis:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedSpeechSynthesisKind())},
})
