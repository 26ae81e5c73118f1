#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeMLXSpeech:reply: — text to speech on the array library; the
// synthesizer stays resident between requests and the WAV file goes back as
// the reply's file.
PlainKind mlxSpeechKind();

}  // namespace tolvane::handlers
