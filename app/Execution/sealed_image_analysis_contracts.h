// Sealed image analysis (sixteen "vision_*" workloads), OCR ("vision_ocr") and
// HEIC conversion ("videotoolbox_heic"): file kinds without a model whose
// decrypted input is a multi-document payload and whose output is the
// worker's result JSON, sealed as one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/vision_analysis_contract.h"
#include "app/Execution/vision_ocr_payload.h"

namespace tolvane {

// ---- Image analysis.
enum class SealedXPCVisionAnalysisContractError { malformedRequest, manifestMismatch, invalidInput, malformedResponse };
std::string_view errorDescription(SealedXPCVisionAnalysisContractError e) noexcept;
std::string_view errorDomain(SealedXPCVisionAnalysisContractError) noexcept;

using SealedXPCVisionAnalysisRequest = sealed::Request<SealedXPCVisionAnalysisContractError, sealed::RequestRules{}>;

struct SealedXPCVisionAnalysisResponse {
  std::string taskID;
  std::string runtimeID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t imageCount = 0;

  contracts::Json toJson() const;
  static SealedXPCVisionAnalysisResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCVisionAnalysisResponse&, const SealedXPCVisionAnalysisResponse&) = default;
};

// The plaintext cap of the three kinds that read it whole.
inline constexpr std::size_t kSealedImagePlaintextMaxBytes = 104'857'600;

struct SealedVisionAnalysisInput {
  static const sealed::ManifestRules kManifest;

  // Over 100 MiB is invalidInput, a workload outside the sixteen
  // manifestMismatch; the payload's and the plain request's own errors pass
  // through unchanged.
  static XPCVisionAnalysisRequest request(std::string_view plaintext, const SealedExecutionManifest& manifest);
};

// ---- OCR: the plaintext goes to the worker unchanged.
enum class SealedXPCVisionOCRContractError { malformedRequest, manifestMismatch, invalidInput, outputTooLarge };
std::string_view errorDescription(SealedXPCVisionOCRContractError e) noexcept;
std::string_view errorDomain(SealedXPCVisionOCRContractError) noexcept;

using SealedXPCVisionOCRRequest = sealed::Request<SealedXPCVisionOCRContractError, sealed::RequestRules{}>;

struct SealedXPCVisionOCRResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t pageCount = 0;

  contracts::Json toJson() const;
  static SealedXPCVisionOCRResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCVisionOCRResponse&, const SealedXPCVisionOCRResponse&) = default;
};

struct SealedVisionOCRInput {
  static constexpr std::int64_t kOutputMaximumBytes = 20'971'520;
  static const sealed::ManifestRules kManifest;
};

// ---- HEIC conversion.
enum class SealedXPCHEICContractError { malformedRequest, manifestMismatch, invalidInput, malformedResponse, outputTooLarge };
std::string_view errorDescription(SealedXPCHEICContractError e) noexcept;
std::string_view errorDomain(SealedXPCHEICContractError) noexcept;

using SealedXPCHEICRequest = sealed::Request<SealedXPCHEICContractError, sealed::RequestRules{}>;

struct SealedXPCHEICResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t imageCount = 0;
  std::int64_t totalBytes = 0;

  contracts::Json toJson() const;
  static SealedXPCHEICResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCHEICResponse&, const SealedXPCHEICResponse&) = default;
};

struct SealedHEICBundle {
  static constexpr std::size_t kResultMaxBytes = 146'800'640;
  static constexpr std::string_view kResultFilePrefix = "tv-sealed-heic-result";
  static const sealed::ManifestRules kManifest;

  // Over 100 MiB, not a payload, or options with any key: invalidInput.
  static XPCVisionOCRPayload::Decoded decode(std::string_view plaintext);
  // The result text in a fresh private file; empty or over 140 MiB is outputTooLarge.
  static std::filesystem::path resultFile(std::string_view resultJSON, const std::filesystem::path& directory);
};

}  // namespace tolvane
