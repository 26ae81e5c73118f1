#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeImageGeneration:reply: — one picture from a prompt with a diffusion
// preset's verified snapshot on the array library; the PNG goes back as the
// reply's file. Progress is not pollable; a cancel ends the job before its
// next denoising step. No model stays resident.
PlainKind imageGenerationKind();

// executeSealedImageGeneration:ciphertext:reply: — the same generation from
// the decrypted prompt and controls (defaults from the preset); the result
// document (sorted keys) and the PNG are packed into one output bundle, which
// goes back encrypted.
SealedKind sealedImageGenerationKind();

}  // namespace tolvane::handlers
