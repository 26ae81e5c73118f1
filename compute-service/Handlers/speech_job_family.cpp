// The "speech" job family: system speech synthesis on eSpeak NG, opened by
// the service with the first such job.
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/system_speech_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_KIND_FAMILY(
    served(kSpeechSynthesis, speechSynthesisKind(), sealedSpeechSynthesisKind()))
