// The "media" job family: the job kinds on the array library and FFmpeg
// together (Whisper), opened by the service with the first of them.
#include "compute-service/Handlers/whisper_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeWhisper:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::whisperKind())},
    {"executeSealedWhisper:ciphertext:reply:", tolvane::handlers::sealedHandler(tolvane::handlers::sealedWhisperKind())},
    {"executeWhisperSubtitle:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::whisperSubtitleKind())},
    {"executeSealedWhisperSubtitle:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedWhisperSubtitleKind())},
})
