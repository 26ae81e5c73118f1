// The documents of a vision-language, captioning or image job turned into the
// images the model sees: the decoders of platform/documents applied to a
// job's multi-document payload, in document and page order.
#pragma once

#include <cstdint>
#include <vector>

#include "app/Execution/vision_ocr_payload.h"
#include "platform/documents/document_images.h"

namespace tolvane::vlm {

// A document is a PDF when its bytes start with "%PDF-" or its file name ends
// in ".pdf" (any case).
bool isPdfDocument(const XPCVisionOCRPayload::Document& document);

// All documents in order; PDF pages in page order. More than `maximumImages`
// images in all, or none at all, throws DocumentInputError; a cancelled token
// (checked before each document) throws exec::CancellationError.
std::vector<RgbImage> decodeImages(const std::vector<XPCVisionOCRPayload::Document>& documents, int maximumImages,
                                   std::int64_t maximumPixels, const exec::CancelToken& token,
                                   double pdfPixelsPerPoint = 1.0);

}  // namespace tolvane::vlm
