/*
 * Turns a request and its payload into a JSON document of enlarged PNGs. execute runs in a fixed
 * order: limits, the weights file against the signed manifest, the payload, the pictures, and only
 * then the loading of the weights. decodeImages spends one pixel budget across the documents, and
 * upscaled converts one picture to floats, through the shared RRDBNet, and back to bytes.
 * Exceptions from the manifest, payload and image steps are turned into the worker's contract
 * errors on the way.
 */
#include "compute-service/Upscale/upscale_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "app/Execution/vision_ocr_payload.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/MLXBgRemove/birefnet_matting.h"
#include "compute-service/Upscale/rrdb_net.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane::upscale {
namespace {

using Error = XPCCoreMLUpscaleContractError;

// Polled before each document and before each enlargement, so a stop request does not interrupt a
// network pass that has already begun.
void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw exec::CancellationError();
}

// The documents' pictures within the shared budget, in order.
std::vector<vlm::RgbImage> decodeImages(const std::vector<XPCVisionOCRPayload::Document>& documents,
                                        const std::stop_token& stop) {
  if (documents.empty() || documents.size() > static_cast<std::size_t>(kMaxImages))
    contracts::raise(Error::invalidInput);
  exec::CancelToken token;
  // The PDF rasteriser takes a CancelToken, so a stop is passed on to it. If the stop was already
  // requested, the callback runs at once, in this constructor.
  const std::stop_callback forward(stop, [token] { token.cancel(); });
  std::vector<vlm::RgbImage> images;
  std::int64_t budget = kPixelBudget;
  for (const auto& document : documents) {
    throwIfStopped(stop);
    std::vector<vlm::RgbImage> decoded;
    if (vlm::isPdfDocument(document)) {
      try {
        vlm::rasterizePdf(document.bytes, kMaxImages - static_cast<int>(images.size()), vlm::kMaxDecodedPixels, decoded,
                          token, vlm::kPdfPageTimeLimit, kPdfPixelsPerPoint);
      } catch (const vlm::DocumentInputError&) {
        contracts::raise(Error::invalidInput);
      }
      // Pages are measured after rendering, unlike raster files. A US-letter page of 612 x 792
      // points becomes 1700 x 2200 = 3,740,000 pixels and is refused as inputTooLarge.
      for (const auto& page : decoded)
        if (page.width * page.height > budget) contracts::raise(Error::inputTooLarge);
    } else {
      if (budget <= 0) contracts::raise(Error::invalidInput);
      try {
        // The header first: a picture over the remaining budget is refused unread.
        const vlm::ImageProbe probe = vlm::probeImage(document.bytes);
        const bool swaps = probe.orientation >= 5;
        const std::int64_t w = swaps ? probe.height : probe.width;
        const std::int64_t h = swaps ? probe.width : probe.height;
        // Dividing avoids overflow in w * h. For 1000 x 1001, 1,000,000 / 1001 is 999, less than
        // 1000, so the picture is refused.
        if (w > budget || h > budget || budget / h < w) contracts::raise(Error::invalidInput);
        // A transparent pixel is black to the network, as a zero-filled bitmap has it.
        decoded.push_back(vlm::decodeImage(document.bytes, budget, 0));
      } catch (const vlm::DocumentInputError&) {
        contracts::raise(Error::invalidInput);
      }
    }
    for (auto& picture : decoded) {
      const std::int64_t pixels = picture.width * picture.height;
      if (pixels < 1 || pixels > budget) contracts::raise(Error::inputTooLarge);
      // Pages that fit one by one can still exceed the budget together: after one of 640,000
      // pixels only 360,000 remain for the next.
      budget -= pixels;
      images.push_back(std::move(picture));
    }
    if (images.size() > static_cast<std::size_t>(kMaxImages)) contracts::raise(Error::invalidInput);
  }
  return images;
}

json::Json upscaled(const vlm::RgbImage& image, const RRDBNet& network) {
  std::vector<float> input(image.rgb.size());
  std::transform(image.rgb.begin(), image.rgb.end(), input.begin(), [](std::uint8_t v) { return v / 255.0f; });
  const std::vector<float> output = network.forward(input, image.height, image.width);
  const std::int64_t w = 4 * image.width;
  const std::int64_t h = 4 * image.height;
  // The loop below indexes output by the expected size, so a different length must be stopped
  // here.
  if (output.size() != static_cast<std::size_t>(w * h * 3)) contracts::raise(Error::malformedResponse);
  // Filling with 255 makes the picture opaque, since the loop writes only the three colour bytes.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h * 4), 255);
  // The network's output can leave 0..1, and without the clamp 1.2 would become 306 and wrap to 50
  // in a byte. 0.5 gives 127.5, which rounds to 128.
  for (std::size_t p = 0, n = static_cast<std::size_t>(w * h); p < n; ++p)
    for (int c = 0; c < 3; ++c)
      rgba[p * 4 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(output[p * 3 + c], 0.0f, 1.0f) * 255.0f));
  std::string png;
  try {
    png = birefnet::matting::encodePNG(rgba, w, h);
  } catch (const std::exception&) {
    contracts::raise(Error::malformedResponse);
  }
  return {{"width", w}, {"height", h}, {"scale", 4}, {"image_b64", json::base64Encode(png)}, {"format", "image/png"}};
}

}  // namespace

XPCCoreMLUpscaleResponse execute(const XPCCoreMLUpscaleRequest& request, std::span<const std::uint8_t> payload,
                                 const std::filesystem::path& weightsFile, const exec::Clock& clock,
                                 std::stop_token stop) {
  request.validate();
  if (payload.size() > kMaxPayloadBytes) contracts::raise(Error::inputTooLarge);
  // The duration is taken from the monotonic clock and includes verification, decoding and
  // loading. Wall time is used only for the manifest.
  const exec::MonotonicTime started = clock.monotonicNow();
  try {
    const VerifiedModelArtifactDescriptor descriptor = VerifiedModelStore::verifiedArtifactDescriptor(
        crypto::asBytes(request.signedManifestJSON), request.modelID, kWorkloadID, clock.wallNow());
    // This must come before loadArrayFile, so that a file the manifest does not match is never
    // parsed as weights.
    VerifiedModelStore::verifyArtifact(descriptor, weightsFile);
  } catch (const std::exception&) {
    contracts::raise(Error::invalidModel);
  }
  XPCVisionOCRPayload::Decoded bundle;
  try {
    bundle = XPCVisionOCRPayload::decode(payload);
  } catch (const std::exception&) {
    contracts::raise(Error::invalidInput);
  }
  // Decoding before the weights are loaded lets bad input fail without the cost of the load.
  const std::vector<vlm::RgbImage> images = decodeImages(bundle.documents, stop);
  const array::Weights weights = array::loadArrayFile(weightsFile);
  if (weights.size() == 0) contracts::raise(Error::invalidModel);
  const RRDBNet network(weights);

  json::Json results = json::Json::array();
  // Results follow the order of the pictures; a PDF contributes one for each page.
  for (const vlm::RgbImage& image : images) {
    throwIfStopped(stop);
    results.push_back(upscaled(image, network));
  }
  const json::Json document = {{"object", "image.upscale.result"},
                               {"engine", "mlx-real-esrgan-x4plus:xpc_v1"},
                               {"model", request.modelID},
                               {"results", results},
                               {"usage", {{"images", results.size()}}}};
  XPCCoreMLUpscaleResponse response;
  response.taskID = request.taskID;
  response.modelID = request.modelID;
  response.inlineResultJSON = json::dump(document);
  // Checked on the final text, because base64 makes every 3 bytes of PNG into 4 characters.
  if (response.inlineResultJSON.size() > XPCCoreMLUpscaleResponse::kMaxResultBytes)
    contracts::raise(Error::resultTooLarge);
  response.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - started).count();
  response.imageCount = static_cast<std::int64_t>(images.size());
  response.validate();
  return response;
}

}  // namespace tolvane::upscale
