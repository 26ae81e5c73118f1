#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeMLXImageGeneration:reply: — one picture from a prompt with the pinned
// FLUX.2 klein 4B snapshot on the array library; the PNG goes back as the
// reply's file. The worker's stage reports are pollable under the request's
// task id; a cancel ends the job at the next report. No model stays resident.
PlainKind mlxImageGenerationKind();

}  // namespace tolvane::handlers
