/*
 * Walks a job's documents in order and gathers their images in one vector, sending PDFs to
 * rasterizePdf and the rest to decodeImage. That vector is shared across documents, so the limit
 * applies to the whole job and not to each file.
 */
#include "compute-service/VisionLanguage/vlm_document_decoder.h"

namespace tolvane::vlm {

bool isPdfDocument(const XPCVisionOCRPayload::Document& document) { return isPdf(document.bytes, document.filename); }

std::vector<RgbImage> decodeImages(const std::vector<XPCVisionOCRPayload::Document>& documents, int maximumImages,
                                   std::int64_t maximumPixels, const exec::CancelToken& token,
                                   double pdfPixelsPerPoint) {
  std::vector<RgbImage> images;
  for (const auto& document : documents) {
    token.checkCancellation();
    if (isPdfDocument(document)) {
      rasterizePdf(document.bytes, maximumImages, maximumPixels, images, token, kPdfPageTimeLimit, pdfPixelsPerPoint);
    } else {
      // Tested before decoding, so an image past the limit costs no decoding work.
      if (static_cast<int>(images.size()) >= maximumImages) throw DocumentInputError("too many images");
      images.push_back(decodeImage(document.bytes, maximumPixels));
    }
    if (static_cast<int>(images.size()) > maximumImages) throw DocumentInputError("too many images");
  }
  if (images.empty()) throw DocumentInputError("the payload holds no image");
  return images;
}

}  // namespace tolvane::vlm
