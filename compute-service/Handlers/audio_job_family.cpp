// The "audio" job family: audio normalisation and denoising on the service's
// signal routines (FFTW) and on-device speech transcription (PocketSphinx),
// opened by the service with the first of them.
#include "compute-service/Handlers/audio_handlers.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {"executeAudioNormalize:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::audioNormalizeKind())},
    {"executeAudioDenoise:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::audioDenoiseKind())},
    {"executeSealedAudioDSP:ciphertext:reply:", tolvane::handlers::sealedHandler(tolvane::handlers::sealedAudioDSPKind())},
    {"executeSpeechTranscribe:input:reply:", tolvane::handlers::plainHandler(tolvane::handlers::speechTranscribeKind())},
    {"executeSealedSpeechTranscribe:ciphertext:reply:",
     tolvane::handlers::sealedHandler(tolvane::handlers::sealedSpeechTranscribeKind())},
})
