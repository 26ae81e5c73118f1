#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

// executeMLXBgRemove:input:reply: — the background of one image removed by the
// BiRefNet network on the array library; the image arrives as a file handle
// (copied privately, at most 50 MiB) and the cut-out PNG goes back as the
// reply's file. No model stays resident.
PlainKind mlxBgRemoveKind();

}  // namespace tolvane::handlers
