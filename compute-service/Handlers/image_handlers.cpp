/*
 * Builds the four image kinds, each wrapping one worker call, images::convertToHEIC or
 * images::filterImages, with the decoding before it and the reply after it. The plain kinds decode
 * a handed-over payload and put the result JSON straight into their response. The sealed kinds
 * start from decrypted plaintext and return a SealedWork: its resultPlaintext is sealed first,
 * then its respond builds the reply around the sealed output. The kinds share no state, and each
 * worker gets the clock and stop token of its own job's context.
 */
#include "compute-service/Handlers/image_handlers.h"

#include "app/Execution/heic_conversion_contract.h"
#include "app/Execution/image_filter_contract.h"
#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/sealed_image_filter_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/Images/image_workers.h"
#include "platform/exec/clock.h"

namespace tolvane::handlers {
namespace {

// The image payload the plain kinds read.
constexpr std::uint64_t kPayloadMaxBytes = XPCVisionOCRPayload::kMaxTotalBytes;
// Reported as engineUsed in the sealed replies; the plain responses are built without an engine.
constexpr char kSealedHEICEngine[] = "videotoolbox_heic:sealed_xpc_file_v1";
constexpr char kSealedFilterEngine[] = "image_filter:sealed_xpc_file_v1";

// Validation runs before replyOf encodes the response, so a worker result that makes it throw
// never becomes a reply.
XPCHEICResponse heicResponse(const std::string& taskID, const images::HEICResult& result) {
  // Filled by position, so the order must follow the declaration of XPCHEICResponse.
  XPCHEICResponse response{taskID, result.inlineResultJSON, result.durationSeconds, result.imageCount,
                           result.totalBytes};
  response.validate();
  return response;
}

}  // namespace

PlainKind heicKind() {
  // The request and response types are deduced from kHEICMethod; only the error type has to be
  // named.
  return fileInputKind<XPCHEICContractError>(
      kHEICMethod, InputRule{InputRule::Mode::privateCopy, kPayloadMaxBytes, "bundle", "heic"}, InputFailures::tooLargeOnly,
      [](const XPCHEICRequest& request, const JobInput& input, const JobContext& context) {
        const exec::Clock& clock = context.clock();
        // Taken before the file is read and decoded, so time the worker counts from it includes
        // both. The sealed kind takes its start after decoding.
        const exec::MonotonicTime started = clock.monotonicNow();
        const std::string payload = PrivateFiles::readPrivateFile(input.file, kPayloadMaxBytes);
        const XPCVisionOCRPayload::Decoded bundle = XPCVisionOCRPayload::decode(bytesOf(payload));
        const images::HEICResult result = images::convertToHEIC(bundle, started, clock, context.stopToken());
        return heicResponse(request.taskID, result);
      });
}

SealedKind sealedHEICKind() {
  return plaintextSealedKind<SealedXPCHEICRequest, SealedXPCHEICContractError>(
      SealedHEICBundle::kManifest, kSealedImagePlaintextMaxBytes,
      [](const std::string& plaintext, const SealedExecutionManifest& manifest, const JobContext& context) {
        const XPCVisionOCRPayload::Decoded bundle = SealedHEICBundle::decode(plaintext);
        const exec::Clock& clock = context.clock();
        const images::HEICResult result = images::convertToHEIC(bundle, clock.monotonicNow(), clock, context.stopToken());
        // A result of exactly kResultMaxBytes still passes. The check comes before any SealedWork
        // exists, so an oversized result is never sealed.
        if (result.inlineResultJSON.size() > SealedHEICBundle::kResultMaxBytes)
          contracts::raise(SealedXPCHEICContractError::outputTooLarge);
        SealedWork work;
        work.resultPlaintext = result.inlineResultJSON;
        // The reply is built after this function has returned, so the counts are captured by
        // value; a reference to result would dangle.
        work.respond = sealedFileReply<SealedXPCHEICResponse>(
            manifest.taskID, result.durationSeconds, kSealedHEICEngine,
            [images = result.imageCount, bytes = result.totalBytes](auto& response) {
              response.imageCount = images;
              response.totalBytes = bytes;
            });
        return work;
      });
}

PlainKind imageFilterKind() {
  PlainKind kind;
  // With readWhole the payload is taken from the input's bytes below, where the HEIC kind opens a
  // private file.
  kind.inputs = {InputRule{InputRule::Mode::readWhole, kPayloadMaxBytes, {}, "image-filter"}};
  kind.inputFailures = InputFailures::passThrough;
  return requestKind<XPCImageFilterRequest>(
      std::move(kind), XPCImageFilterRequest::decode,
      [](const XPCImageFilterRequest& request, const std::vector<JobInput>& inputs, const JobContext& context) {
        // Index 0 matches the single rule in kind.inputs.
        const XPCVisionOCRPayload::Decoded bundle = XPCVisionOCRPayload::decode(bytesOf(inputs.at(0).bytes));
        const images::ImageFilterResult result =
            images::filterImages(request, bundle, context.clock(), context.stopToken());
        XPCImageFilterResponse response{request.taskID, result.inlineResultJSON, result.durationSeconds,
                                        result.imageCount};
        response.validate();
        return JobResult{response.encode(), std::nullopt};
      });
}

SealedKind sealedImageFilterKind() {
  return plaintextSealedKind<SealedXPCImageFilterRequest, SealedXPCImageFilterContractError>(
      SealedImageFilterInput::kManifest, SealedImageFilterInput::kPlaintextMaxBytes,
      [](const std::string& plaintext, const SealedExecutionManifest& manifest, const JobContext& context) {
        // The plaintext carries the filter request as well as the images, so the worker's
        // parameters come from the decrypted content.
        const SealedImageFilterInput::Decoded decoded = SealedImageFilterInput::decode(plaintext, manifest.taskID);
        const images::ImageFilterResult result =
            images::filterImages(decoded.request, decoded.bundle, context.clock(), context.stopToken());
        SealedWork work;
        // The image count travels inside the encrypted output, so the reply needs no metering of
        // its own.
        work.resultPlaintext = SealedImageFilterOutput::encode(result.inlineResultJSON, result.imageCount);
        work.respond =
            sealedFileReply<SealedXPCImageFilterResponse>(manifest.taskID, result.durationSeconds, kSealedFilterEngine);
        return work;
      });
}

}  // namespace tolvane::handlers
