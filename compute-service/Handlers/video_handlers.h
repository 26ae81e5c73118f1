// The video job methods on FFmpeg: plain and sealed transcode, thumbnails
// and clip composition. Served from the "media" job family module.
#pragma once

#include "compute-service/Handlers/handler_frame.h"

namespace tolvane::handlers {

PlainKind videoTranscodeKind();
SealedKind sealedVideoTranscodeKind();
PlainKind videoThumbnailKind();
SealedKind sealedVideoThumbnailKind();
PlainKind videoComposeKind();
SealedKind sealedVideoComposeKind();

}  // namespace tolvane::handlers
