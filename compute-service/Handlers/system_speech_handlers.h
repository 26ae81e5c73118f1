#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeSpeechSynthesis:reply: — the system synthesizer (eSpeak NG); the
// audio travels inside the result document of the reply.
PlainKind speechSynthesisKind();
// executeSealedSpeechSynthesis:reply: — the same job from a sealed request;
// the result document is encrypted and goes back as the reply's file.
SealedKind sealedSpeechSynthesisKind();

}  // namespace tolvane::handlers
