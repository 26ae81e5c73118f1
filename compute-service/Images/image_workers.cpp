/*
 * Turns the pictures of a payload into base64 images inside a JSON result, either filtered PNGs or
 * HEIC files. Both workers share one loop that decodes a document, hands each picture to a
 * callback and drops it, while the callback encodes the picture and keeps a running size. A stop
 * request is checked before each document and each picture, and is also passed into the decoder.
 * Failures leave as contract errors, with the kind for undecodable input chosen by the worker.
 */
#include "compute-service/Images/image_workers.h"

#include <chrono>
#include <functional>
#include <vector>

#include "app/Execution/heic_conversion_contract.h"
#include "app/Execution/vision_analysis_contract.h"
#include "compute-service/Images/heic_codec.h"
#include "compute-service/Images/image_filters.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane::images {
namespace {

double secondsSince(const exec::Clock& clock, exec::MonotonicTime started) {
  return std::chrono::duration<double>(clock.monotonicNow() - started).count();
}

// Each document's pictures in payload order, handed on one document at a
// time; decoding failures raise `invalid`.
template <class Error>
void eachImage(const XPCVisionOCRPayload::Decoded& bundle, Error invalid, std::stop_token stop,
               const std::function<void(const vlm::RgbImage&)>& visit) {
  exec::CancelToken token;
  // The decoder takes a cancel token, so the stop is relayed to it; if the stop was already
  // requested, the callback runs at once, during construction.
  const std::stop_callback forward(stop, [token] { token.cancel(); });
  int seen = 0;
  for (const XPCVisionOCRPayload::Document& document : bundle.documents) {
    if (stop.stop_requested()) throw exec::CancellationError();
    std::vector<vlm::RgbImage> pictures;
    try {
      // The image limit is for the whole payload: after 60 pictures the next document may bring 4.
      // The pixel limit is passed afresh for each document.
      pictures = vlm::decodeImages({document}, kMaxImages - seen, vlm::kMaxDecodedPixels, token, kPdfPixelsPerPoint);
    } catch (const vlm::DocumentInputError&) {
      contracts::raise(invalid);
    }
    seen += static_cast<int>(pictures.size());
    for (vlm::RgbImage& picture : pictures) {
      if (stop.stop_requested()) throw exec::CancellationError();
      visit(picture);
      // Releases the pixels as soon as they are used, before the next picture is encoded.
      picture = {};
    }
  }
}

}  // namespace

ImageFilterResult filterImages(const XPCImageFilterRequest& request, const XPCVisionOCRPayload::Decoded& bundle,
                               const exec::Clock& clock, std::stop_token stop) {
  const exec::MonotonicTime started = clock.monotonicNow();
  if (bundle.documents.empty()) contracts::raise(XPCImageFilterContractError::malformedRequest);
  std::vector<FilterStep> steps;
  json::Json applied = json::Json::array();
  for (const XPCImageFilterOperation& operation : request.operations) {
    steps.push_back({operation.name, operation.amount});
    applied.push_back(operation.name);
  }
  json::Json results = json::Json::array();
  std::size_t encodedBytes = 0;
  eachImage(bundle, XPCVisionAnalysisContractError::invalidInput, stop, [&](const vlm::RgbImage& picture) {
    const vlm::RgbImage filtered = applyFilters(picture, steps);
    // The running size counts base64 text, four characters for every three PNG bytes, so the cap
    // of 20,971,520 is reached at 15,728,640 bytes of PNG.
    std::string png = json::base64Encode(encodePNG(filtered));
    // Past the cap the document can only fail: stop before encoding more.
    encodedBytes += png.size();
    if (encodedBytes > kFilterMaxResultBytes) contracts::raise(XPCImageFilterContractError::malformedResponse);
    // Numbered from 1 across all documents, not afresh in each.
    results.push_back({{"image", results.size() + 1},
                       {"width", filtered.width},
                       {"height", filtered.height},
                       {"result_b64", std::move(png)}});
  });
  // Documents were present, but none of them yielded a picture.
  if (results.empty()) contracts::raise(XPCImageFilterContractError::malformedRequest);
  const json::Json document = {{"object", "image.filter.result"},
                               {"engine", kFilterEngine},
                               {"ops_applied", applied},
                               {"results", results},
                               {"usage", {{"images", results.size()}}}};
  ImageFilterResult result;
  result.inlineResultJSON = json::dump(document);
  // The running count left out the JSON around the images, so the finished text is measured again.
  if (result.inlineResultJSON.size() > kFilterMaxResultBytes)
    contracts::raise(XPCImageFilterContractError::malformedResponse);
  result.imageCount = static_cast<std::int64_t>(results.size());
  result.durationSeconds = secondsSince(clock, started);
  return result;
}

// `started` comes from the caller, so the reported duration can include work done before this
// call.
HEICResult convertToHEIC(const XPCVisionOCRPayload::Decoded& bundle, exec::MonotonicTime started,
                         const exec::Clock& clock, std::stop_token stop) {
  json::Json encoded = json::Json::array();
  std::int64_t total = 0;
  eachImage(bundle, XPCHEICContractError::invalidInput, stop, [&](const vlm::RgbImage& picture) {
    std::string heic;
    try {
      heic = encodeHEIC(picture, kHEICQuality);
    } catch (const std::runtime_error&) {
      contracts::raise(XPCHEICContractError::invalidInput);
    }
    // Counts raw HEIC bytes, not base64. One file at the cap of 104,857,600 grows to 139,810,136
    // characters, which leaves room for the JSON under kHEICMaxResultBytes.
    total += static_cast<std::int64_t>(heic.size());
    if (total > kHEICMaxTotalBytes) contracts::raise(XPCHEICContractError::malformedResponse);
    encoded.push_back(json::base64Encode(heic));
  });
  // Also catches a payload without documents, for which eachImage visits nothing.
  if (encoded.empty()) contracts::raise(XPCHEICContractError::invalidInput);
  const json::Json document = {{"object", "image.convert.result"},
                               {"engine", kHEICEngine},
                               {"format", "image/heic"},
                               {"images_b64", encoded},
                               {"total_bytes", total},
                               {"usage", {{"bytes", total}, {"images", encoded.size()}}}};
  HEICResult result;
  result.inlineResultJSON = json::dump(document);
  if (result.inlineResultJSON.size() > kHEICMaxResultBytes) contracts::raise(XPCHEICContractError::malformedResponse);
  result.imageCount = static_cast<std::int64_t>(encoded.size());
  result.totalBytes = total;
  result.durationSeconds = secondsSince(clock, started);
  return result;
}

}  // namespace tolvane::images
