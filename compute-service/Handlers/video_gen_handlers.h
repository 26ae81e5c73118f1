#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeVideoGeneration:reply: — a short clip from a prompt, optionally
// conditioned on a first frame, with the pinned Wan 2.2 TI2V 5B snapshot on
// the array library; the MP4 goes back as the reply's file, its keyframes in
// the reply. The worker's stage reports are pollable under the request's task
// id; a cancel ends the job at the next report or frame delivery. No model
// stays resident.
PlainKind videoGenerationKind();

}  // namespace tolvane::handlers
