// The "coreml_upscale" worker: up to four images (raster files or PDF pages
// at 200 dots per inch), at most 1,000,000 input pixels together, enlarged
// fourfold by the RRDB network from a weights file that is checked against
// the request's signed model manifest before it is read. The result document
// carries every output as a base64 PNG.
//
// Each raster image's size is read from its header and held against the
// remaining pixel budget before its pixels are decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>

#include "app/Execution/upscale_contract.h"
#include "platform/exec/clock.h"

namespace tolvane::upscale {

inline constexpr char kWorkloadID[] = "coreml_upscale";
inline constexpr std::uint64_t kMaxPayloadBytes = 104'857'600;
inline constexpr std::int64_t kPixelBudget = 1'000'000;
inline constexpr int kMaxImages = 4;
inline constexpr double kPdfPixelsPerPoint = 200.0 / 72.0;

// Errors: the request's own validation; XPCCoreMLUpscaleContractError
// inputTooLarge, invalidInput, invalidModel, resultTooLarge,
// malformedResponse as the job's table says; the network's DomainError
// (RRDBNet.GraphError); exec::CancellationError between images.
XPCCoreMLUpscaleResponse execute(const XPCCoreMLUpscaleRequest& request, std::span<const std::uint8_t> payload,
                                 const std::filesystem::path& weightsFile, const exec::Clock& clock,
                                 std::stop_token stop);

}  // namespace tolvane::upscale
