#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeAudioNormalize:input:reply: and executeAudioDenoise:input:reply: —
// the audio as a private copy of at most 512 MiB with the extension "audio",
// the processed AAC file handed back beside the response.
PlainKind audioNormalizeKind();
PlainKind audioDenoiseKind();
// executeSealedAudioDSP:ciphertext:reply: — normalise or denoise, as the
// signed manifest's workload says; the processed file sealed as the reply's file.
SealedKind sealedAudioDSPKind();

// executeSpeechTranscribe:input:reply: — the audio as a private copy of at
// most 500 MiB under the request's extension, the transcript inline.
PlainKind speechTranscribeKind();
// executeSealedSpeechTranscribe:ciphertext:reply: — the transcript document
// sealed as the reply's file.
SealedKind sealedSpeechTranscribeKind();

}  // namespace tolvane::handlers
