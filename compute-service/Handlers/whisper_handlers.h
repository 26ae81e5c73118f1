#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeWhisper:input:reply: and executeWhisperSubtitle:input:reply: — the
// audio as a private copy of at most 500 MiB under the request's extension,
// the engine kept resident between requests.
PlainKind whisperKind();
PlainKind whisperSubtitleKind();

// executeSealedWhisper:ciphertext:reply: and
// executeSealedWhisperSubtitle:ciphertext:reply: — the audio bundle decrypted
// and unpacked into a private file, no model kept, the result document sealed
// as the reply's file.
SealedKind sealedWhisperKind();
SealedKind sealedWhisperSubtitleKind();

}  // namespace tolvane::handlers
