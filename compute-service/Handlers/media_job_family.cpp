// The "media" job family: the job kinds on FFmpeg (video transcode,
// thumbnails, clip composition) and, where LibTorch is installed, those on
// the array library and FFmpeg together (Whisper, text and image to video);
// opened by the service with the first of them.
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
  tolvane::ComputeService::JobTable table{
      {"executeVTTranscode:input:reply:", plainHandler(videoTranscodeKind())},
      {"executeSealedVTTranscode:ciphertext:reply:", sealedHandler(sealedVideoTranscodeKind())},
      {"executeAVThumbnail:input:reply:", plainHandler(videoThumbnailKind())},
      {"executeSealedAVThumbnail:ciphertext:reply:", sealedHandler(sealedVideoThumbnailKind())},
      {"executeAVCompose:input:reply:", plainHandler(videoComposeKind())},
      {"executeSealedAVCompose:ciphertext:reply:", sealedHandler(sealedVideoComposeKind())},
  };
#if TOLVANE_MEDIA_WITH_WHISPER
  table.emplace("executeWhisper:input:reply:", plainHandler(whisperKind()));
  table.emplace("executeSealedWhisper:ciphertext:reply:", sealedHandler(sealedWhisperKind()));
  table.emplace("executeWhisperSubtitle:input:reply:", plainHandler(whisperSubtitleKind()));
  table.emplace("executeSealedWhisperSubtitle:ciphertext:reply:", sealedHandler(sealedWhisperSubtitleKind()));
#endif
#if TOLVANE_MEDIA_WITH_VIDEO_GENERATION
  table.emplace("executeVideoGeneration:reply:", plainHandler(videoGenerationKind()));
#endif
  return table;
}

}  // namespace

TOLVANE_JOB_FAMILY(mediaJobs())
