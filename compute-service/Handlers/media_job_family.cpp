// The "media" job family: the job kinds on FFmpeg (video transcode,
// thumbnails, clip composition) and, where LibTorch is installed, those on
// the array library and FFmpeg together (Whisper, text and image to video);
// opened by the service with the first of them.
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/video_handlers.h"
#include "compute-service/JobFamilies/job_family.h"
#if TOLVANE_MEDIA_WITH_WHISPER
#include "compute-service/Handlers/whisper_handlers.h"
#endif
#if TOLVANE_MEDIA_WITH_VIDEO_GENERATION
#include "compute-service/Handlers/video_gen_handlers.h"
#endif

namespace {

tolvane::ComputeService::JobTable mediaJobs() {
  using namespace tolvane::handlers;
  using namespace tolvane::job_kinds;
  return kindTable({
      served(kVideoTranscode, videoTranscodeKind(), sealedVideoTranscodeKind()),
      served(kVideoThumbnail, videoThumbnailKind(), sealedVideoThumbnailKind()),
      served(kVideoCompose, videoComposeKind(), sealedVideoComposeKind()),
#if TOLVANE_MEDIA_WITH_WHISPER
      served(kWhisper, whisperKind(), sealedWhisperKind()),
      served(kWhisperSubtitle, whisperSubtitleKind(), sealedWhisperSubtitleKind()),
#endif
#if TOLVANE_MEDIA_WITH_VIDEO_GENERATION
      served(kVideoGeneration, videoGenerationKind()),
#endif
  });
}

}  // namespace

TOLVANE_JOB_FAMILY(mediaJobs())
