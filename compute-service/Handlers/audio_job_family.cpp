// The "audio" job family: audio normalisation and denoising on the service's
// signal routines (FFTW) and on-device speech transcription (PocketSphinx),
// opened by the service with the first of them.
#include "compute-service/Handlers/audio_handlers.h"
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/JobFamilies/job_family.h"

TOLVANE_KIND_FAMILY(
    served(kAudioDSP, audioNormalizeKind(), audioDenoiseKind(), sealedAudioDSPKind()),
    served(kSpeechTranscribe, speechTranscribeKind(), sealedSpeechTranscribeKind()))
