// The image-filter and HEIC conversion methods, plain and sealed, in the
// "image" job family module (OpenCV and libheif).
#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind heicKind();
SealedKind sealedHEICKind();
PlainKind imageFilterKind();
SealedKind sealedImageFilterKind();

}  // namespace tolvane::handlers
