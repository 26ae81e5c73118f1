/*
 * Builds plain and sealed job kinds for transcoding, thumbnails and clip composition; each pair
 * runs the same worker class. A plain kind takes a private copy of its input under a size cap,
 * then a callback turns the worker's result into a validated response, with the movie attached
 * where there is one. A sealed kind works on an unpacked bundle and returns a SealedWork holding
 * either a result text or a packed result file, plus a callback for the later reply. RemoveOnExit
 * guards own the workers' files until keep() hands them on, so the place of each keep() decides
 * what a failure cleans up.
 */
#include "compute-service/Handlers/video_handlers.h"

#include <algorithm>
#include <cctype>

#include "app/Execution/sealed_media_composition_contract.h"
#include "app/Execution/sealed_video_transcode_contracts.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/worker_calls.h"
#include "compute-service/Media/video_workers.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
using video::SystemAVComposeWorker;
using video::SystemAVThumbnailWorker;
using video::SystemVTTranscodeWorker;

// 2 GiB, the cap for transcode and thumbnail inputs.
constexpr std::uint64_t kVideoInputBytes = 2'147'483'648;
// 4 GiB plus 256 bytes: 4,294,967,296 + 256 = 4,294,967,552.
constexpr std::uint64_t kComposeInputBytes = 4'294'967'552;

}  // namespace

// ---- transcode -------------------------------------------------------------------

PlainKind videoTranscodeKind() {
  return fileWorkerKind<SystemVTTranscodeWorker, XPCVTTranscodeContractError>(
      kVideoTranscodeMethod, InputRule{InputRule::Mode::privateCopy, kVideoInputBytes, "mov", "vt-transcode"},
      InputFailures::tooLargeOnly, [](const XPCVTTranscodeRequest& request, const auto& result) {
        // Owns the finished movie from here, so a throw before keep(), such as from validate(),
        // deletes it instead of leaving it behind.
        RemoveOnExit output{result.outputURL};
        XPCVTTranscodeResponse response;
        response.taskID = request.taskID;
        response.codec = request.codec;
        // The bitrate is reported for every codec but prores: a prores request carrying 8000 gets
        // a response with the field left as constructed.
        if (request.codec != "prores") response.bitrateKbps = request.bitrateKbps;
        response.outputBytes = result.outputBytes;
        response.outputSeconds = result.outputSeconds;
        response.durationSeconds = result.durationSeconds;
        response.validate();
        // The frame removes the movie after the reply.
        return WithFile<XPCVTTranscodeResponse>{response, output.keep()};
      });
}

SealedKind sealedVideoTranscodeKind() {
  return unpackedSealedKind<SealedXPCVTTranscodeRequest, SealedXPCVTTranscodeContractError, SealedVTTranscodeInputBundle>(
      [](const auto& unpacked, const SealedExecutionManifest& manifest, const JobContext& context) {
        const auto result = executeOnUnpacked<SystemVTTranscodeWorker>(unpacked, context);
        // Never released with keep(): the packed bundle is what leaves, and the loose movie is
        // removed when the handler ends.
        RemoveOnExit movie{result.outputURL};
        const std::string document = SealedVTTranscodeOutputBundle::resultDocument(
            unpacked.request.codec, static_cast<std::uint64_t>(result.outputBytes), result.outputSeconds,
            unpacked.request.bitrateKbps);
        SealedWork work;
        // The callback borrows document and result by reference, so packing must finish while
        // they, and the movie under its guard, still exist.
        work.resultFile = packedSealedOutput("vt", [&](const fs::path& bundle) {
          SealedVTTranscodeOutputBundle::pack(document, result.outputURL, bundle);
        });
        work.respond = sealedFileReply<sealed::FileResponse>(manifest.taskID, result.durationSeconds, "vt_transcode:sealed_xpc_file_v1");
        return work;
      });
}

// ---- thumbnails ------------------------------------------------------------------

PlainKind videoThumbnailKind() {
  // The input rule names no extension because it varies per request; the last callback sets it on
  // the job.
  return fileWorkerKind<SystemAVThumbnailWorker, XPCAVThumbnailContractError>(
      kVideoThumbnailMethod, InputRule{InputRule::Mode::privateCopy, kVideoInputBytes, {}, "thumbnail"},
      InputFailures::tooLargeOnly,
      [](const XPCAVThumbnailRequest& request, const auto& result) {
        // Filled by position, so the order must follow the fields of XPCAVThumbnailResponse.
        XPCAVThumbnailResponse response{request.taskID, result.inlineResultJSON, result.durationSeconds,
                                        result.thumbnailCount};
        response.validate();
        return response;
      },
      // The private copy takes the request's extension in lower case.
      [](const XPCAVThumbnailRequest& request, PlainJob& job) {
        // A request for "MOV" gives a private copy ending in "mov". The unsigned char parameter
        // matters: std::tolower is undefined for negative values other than EOF, which a plain
        // char above 127 can become.
        std::string extension = request.fileExtension;
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // One entry for the kind's single input.
        job.fileExtensions = {extension};
      });
}

SealedKind sealedVideoThumbnailKind() {
  using Error = SealedXPCAVThumbnailContractError;
  return unpackedSealedKind<SealedXPCAVThumbnailRequest, Error, SealedAVThumbnailBundle>(
      [](const auto& unpacked, const SealedExecutionManifest& manifest, const JobContext& context) {
        const auto result = executeOnUnpacked<SystemAVThumbnailWorker>(unpacked, context);
        // An empty result and an oversized one raise the same error; a result of exactly
        // kResultMaxBytes passes.
        if (result.inlineResultJSON.empty() || result.inlineResultJSON.size() > SealedAVThumbnailBundle::kResultMaxBytes)
          contracts::raise(Error::outputTooLarge);
        SealedWork work;
        work.resultPlaintext = result.inlineResultJSON;
        // The shared reply helper has no thumbnail count, so the extra callback adds it. Only the
        // number is captured, as result is gone by the time the reply is built.
        work.respond = sealedFileReply<SealedXPCAVThumbnailResponse>(
            manifest.taskID, result.durationSeconds, "av_thumbnail:sealed_xpc_file_v1",
            [count = result.thumbnailCount](auto& response) { response.thumbnailCount = count; });
        return work;
      });
}

// ---- composition -----------------------------------------------------------------

PlainKind videoComposeKind() {
  return fileWorkerKind<SystemAVComposeWorker, XPCAVComposeContractError>(
      kVideoComposeMethod, InputRule{InputRule::Mode::privateCopy, kComposeInputBytes, "bundle", "av-compose"},
      InputFailures::tooLargeOnly, [](const XPCAVComposeRequest&, const auto& result) {
        // The movie leaves with the reply; its folder is scrubbed with the claim.
        RemoveOnExit directory{result.cleanupURL};
        // The worker's result is used as the response itself, so no fields are copied across here.
        const XPCAVComposeResponse& response = result;
        // Must come before keep(): if validation throws, the guard is still armed and removes the
        // folder with the movie in it.
        response.validate();
        // Disarms the guard so that the file at outputURL still exists when the reply is sent.
        directory.keep();
        return WithFile<XPCAVComposeResponse>{response, result.outputURL};
      });
}

SealedKind sealedVideoComposeKind() {
  return unpackedSealedKind<SealedXPCAVComposeRequest, SealedXPCAVComposeContractError, SealedAVComposeInputBundle>(
      [](const auto& unpacked, const SealedExecutionManifest& manifest, const JobContext& context) {
        // Covers the whole job, including a worker that throws or is cancelled. It is never
        // released, so whatever the reply needs from this folder has to be in the packed bundle
        // before the handler returns.
        RemoveOnExit directory{unpacked.cleanup};
        // Composition also needs the unpacked clips and their folder, so it calls executePrepared
        // itself and wraps it in withCancel rather than using executeOnUnpacked.
        const auto result = withCancel(context, [&](const exec::CancelToken* cancel) {
          return SystemAVComposeWorker::executePrepared(unpacked.request, unpacked.clips, unpacked.cleanup, context.clock(), cancel);
        });
        SealedAVComposeOutputBundle::Result described;
        // Clip count and preset describe what was asked for; size, length and dimensions come from
        // the worker's result.
        described.clipCount = static_cast<std::int64_t>(unpacked.request.clips.size());
        described.preset = unpacked.request.preset;
        described.outputBytes = static_cast<std::uint64_t>(result.outputBytes);
        // The movie's length is outputSeconds; durationSeconds is a separate figure that goes into
        // the reply below.
        described.outputDurationSeconds = result.outputSeconds;
        described.width = result.width;
        described.height = result.height;
        SealedWork work;
        // Packs before returning, as the callback refers to described and result on this stack
        // frame.
        work.resultFile = packedSealedOutput("av-compose", [&](const fs::path& bundle) {
          SealedAVComposeOutputBundle::pack(SealedAVComposeOutputBundle::resultDocument(described), result.outputURL,
                                            bundle);
        });
        work.respond = sealedFileReply<sealed::FileResponse>(manifest.taskID, result.durationSeconds, "av_compose:sealed_xpc_file_v1");
        return work;
      });
}

}  // namespace tolvane::handlers
