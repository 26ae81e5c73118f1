// Sealed image filter ("image_filter"): a chain of 1 to 8 operations over the
// images of a multi-document payload; the result JSON travels in the output
// bundle "TVIFLO01" behind a header carrying the metering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/image_filter_contract.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/vision_ocr_payload.h"

namespace tolvane {

enum class SealedXPCImageFilterContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  invalidOutput,
  malformedResponse,
  outputTooLarge,
};
std::string_view errorDescription(SealedXPCImageFilterContractError e) noexcept;
std::string_view errorDomain(SealedXPCImageFilterContractError) noexcept;

using SealedXPCImageFilterRequest = sealed::Request<SealedXPCImageFilterContractError, sealed::RequestRules{}>;

using SealedXPCImageFilterResponse = sealed::FileResponse;

struct SealedImageFilterInput {
  static constexpr std::size_t kPlaintextMaxBytes = 104'857'600;
  static const sealed::ManifestRules kManifest;

  struct Decoded {
    XPCImageFilterRequest request;
    XPCVisionOCRPayload::Decoded bundle;
  };
  // Options exactly {"ops"}: 1 to 8 objects of exactly {"op", "amount"}, each
  // a valid operation. Raises invalidInput.
  static Decoded decode(std::string_view plaintext, const std::string& taskID);
};

struct SealedImageFilterOutput {
  static constexpr std::string_view kMagic = "TVIFLO01";
  static constexpr std::size_t kHeaderMaxBytes = 4'096;
  static constexpr std::size_t kResultMaxBytes = 20'971'520;
  static constexpr std::size_t kBundleMaxBytes = 12 + kHeaderMaxBytes + kResultMaxBytes;
  static constexpr std::int64_t kMaxImages = 64;

  // magic | header length | sorted header with the metering | result JSON.
  // Raises invalidOutput.
  static std::string encode(std::string_view inlineResultJSON, std::int64_t imageCount);
};

}  // namespace tolvane
