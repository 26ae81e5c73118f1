#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeNeuralTTS:reply: — Kokoro speech with any voice the signed snapshot
// lists; the WAV file goes back as the reply's file. Nothing stays resident.
PlainKind neuralTTSKind();
// executeSealedNeuralTTS:reply: — the same job from a sealed request; the
// WAV file is encrypted chunk by chunk and the ciphertext goes back as the
// reply's file.
SealedKind sealedNeuralTTSKind();

}  // namespace tolvane::handlers
