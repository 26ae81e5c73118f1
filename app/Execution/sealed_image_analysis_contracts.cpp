/*
 * Holds the rules and conversions for three kinds of sealed image job: analysis, OCR and HEIC
 * conversion. Each kind gets manifest limits from one shared helper, error texts under its own
 * domain, and a response whose JSON form is written and read through a single field mapping. For
 * analysis and HEIC, decrypted text passes a size check before the payload is parsed; OCR text is
 * not parsed here. The HEIC part also puts the finished result text into a file.
 */
#include "app/Execution/sealed_image_analysis_contracts.h"

#include <algorithm>
#include <span>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOCRWorkloads[] = {"vision_ocr"};
constexpr std::string_view kHEICWorkloads[] = {"videotoolbox_heic"};

// The same generic lambda drives encode and decode, so keys written and keys read come from one
// list. A field added to the response struct must be added here too: otherwise toJson drops it,
// fromJson leaves its default, and a round trip no longer compares equal.
constexpr auto mapVisionAnalysisResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("image_count", r.imageCount);
};
constexpr auto mapVisionOCRResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("page_count", r.pageCount);
};
constexpr auto mapHEICResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("image_count", r.imageCount);
  io.required("total_bytes", r.totalBytes);
};

// The three kinds read one payload file into memory and differ in workload and output cap.
sealed::ManifestRules imagePayloadRules(std::span<const std::string_view> workloads, std::int64_t outputMaximum) {
  // The input limit counts ciphertext and lies 131'072 bytes above the plaintext cap (104'857'600
  // + 131'072 = 104'988'672). The two are checked at different stages, so changing one means
  // revisiting the other.
  return sealed::fileKindRules(workloads, {.inputCiphertextMax = 104'988'672, .outputMaximumMax = outputMaximum});
}

}  // namespace

// ---- Image analysis.
std::string_view errorDomain(SealedXPCVisionAnalysisContractError) noexcept {
  return "SealedXPCVisionAnalysisContractError";
}
std::string_view errorDescription(SealedXPCVisionAnalysisContractError e) noexcept {
  using Case = SealedXPCVisionAnalysisContractError;
  // There is no default label, so a compiler with switch warnings enabled can report a new
  // enumerator that lacks a text. A value outside the enum drops out of the switch and yields an
  // empty view.
  switch (e) {
    case Case::malformedRequest: return "Sealed image analysis request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the image analysis job";
    case Case::invalidInput: return "Sealed image analysis input is invalid";
    case Case::malformedResponse: return "Sealed image analysis response is malformed";
  }
  return {};
}

const sealed::ManifestRules SealedVisionAnalysisInput::kManifest =
    imagePayloadRules(XPCVisionAnalysisRequest::supportedRuntimeIDs, 20'975'616);

XPCVisionAnalysisRequest SealedVisionAnalysisInput::request(std::string_view plaintext,
                                                            const SealedExecutionManifest& manifest) {
  // Checked before parsing, so an oversized text costs no decoding. The comparison is strict:
  // 104'857'600 bytes go on, 104'857'601 raise invalidInput.
  if (plaintext.size() > kSealedImagePlaintextMaxBytes) contracts::raise(SealedXPCVisionAnalysisContractError::invalidInput);
  // The workload ID becomes the runtime ID of the plain request below, so it is matched against
  // the supported list first; "vision_ocr", for example, stops here.
  if (std::ranges::find(XPCVisionAnalysisRequest::supportedRuntimeIDs, manifest.workloadID) ==
      XPCVisionAnalysisRequest::supportedRuntimeIDs.end())
    contracts::raise(SealedXPCVisionAnalysisContractError::manifestMismatch);
  // Just the options reach the returned request. The decoded documents are destroyed on return, so
  // a caller that still needs the images has to keep the plaintext.
  const XPCVisionOCRPayload::Decoded payload = sealed::decodeImagePayload(plaintext);
  return XPCVisionAnalysisRequest::normalized(manifest.taskID, manifest.workloadID, payload.options);
}

Json SealedXPCVisionAnalysisResponse::toJson() const { return record_mapping::encode(*this, mapVisionAnalysisResponse); }
SealedXPCVisionAnalysisResponse SealedXPCVisionAnalysisResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCVisionAnalysisResponse>(object, mapVisionAnalysisResponse);
}

// ---- OCR.
std::string_view errorDomain(SealedXPCVisionOCRContractError) noexcept { return "SealedXPCVisionOCRContractError"; }
std::string_view errorDescription(SealedXPCVisionOCRContractError e) noexcept {
  using Case = SealedXPCVisionOCRContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed OCR request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the OCR job";
    case Case::invalidInput: return "Sealed OCR input is invalid";
    case Case::outputTooLarge: return "Sealed OCR output is too large";
  }
  return {};
}

// This limit is 4'096 bytes below the analysis one (20'971'520 against 20'975'616), so an output
// maximum that suits analysis can be too high for OCR.
const sealed::ManifestRules SealedVisionOCRInput::kManifest = imagePayloadRules(kOCRWorkloads, kOutputMaximumBytes);

Json SealedXPCVisionOCRResponse::toJson() const { return record_mapping::encode(*this, mapVisionOCRResponse); }
SealedXPCVisionOCRResponse SealedXPCVisionOCRResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCVisionOCRResponse>(object, mapVisionOCRResponse);
}

// ---- HEIC conversion.
std::string_view errorDomain(SealedXPCHEICContractError) noexcept { return "SealedXPCHEICContractError"; }
std::string_view errorDescription(SealedXPCHEICContractError e) noexcept {
  using Case = SealedXPCHEICContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed HEIC request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the HEIC job";
    case Case::invalidInput: return "Sealed HEIC input is invalid";
    case Case::malformedResponse: return "Sealed HEIC response is malformed";
    case Case::outputTooLarge: return "Sealed HEIC output is too large";
  }
  return {};
}

// Equals kResultMaxBytes plus 4'096: 146'800'640 + 4'096 = 146'804'736. The output maximum is in
// ciphertext bytes, the result limit in plaintext bytes.
const sealed::ManifestRules SealedHEICBundle::kManifest = imagePayloadRules(kHEICWorkloads, 146'804'736);

XPCVisionOCRPayload::Decoded SealedHEICBundle::decode(std::string_view plaintext) {
  constexpr auto invalid = SealedXPCHEICContractError::invalidInput;
  if (plaintext.size() > kSealedImagePlaintextMaxBytes) contracts::raise(invalid);
  // Passing the error code turns payload failures into this kind's invalidInput, whereas the
  // analysis path lets them through under the payload's own domain.
  XPCVisionOCRPayload::Decoded payload = sealed::decodeImagePayload(plaintext, invalid);
  // HEIC conversion takes no options, so even a plausible key such as {"quality":0.8} is refused
  // instead of being silently ignored.
  if (!payload.options.empty()) contracts::raise(invalid);
  return payload;
}

fs::path SealedHEICBundle::resultFile(std::string_view resultJSON, const fs::path& directory) {
  return sealed::writePrivateResultFile(resultJSON, kResultMaxBytes, directory, kResultFilePrefix,
                                        SealedXPCHEICContractError::outputTooLarge);
}

Json SealedXPCHEICResponse::toJson() const { return record_mapping::encode(*this, mapHEICResponse); }
SealedXPCHEICResponse SealedXPCHEICResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCHEICResponse>(object, mapHEICResponse);
}

}  // namespace tolvane
