// The image upscale methods, plain and sealed, in the "array" job family
// module: the only methods that receive a second file, the weights, which
// the handler only bounds and copies; the worker checks it against the
// signed model manifest before reading it.
#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind coreMLUpscaleKind();
SealedKind sealedCoreMLUpscaleKind();

}  // namespace tolvane::handlers
