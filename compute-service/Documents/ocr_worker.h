// The text-recognition worker: the images and PDF pages of one job's
// multi-document payload read by the text recogniser (a PDF page's own text
// layer taken instead where it is usable), returned as one JSON document with
// the text of every page. Holds no state between jobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>

#include "app/Execution/vision_ocr_options.h"
#include "platform/documents/ocr_layout.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane::documents {

struct OCRWorkerResult {
  std::string json;  // the result document, UTF-8
  double durationSeconds = 0;
  std::int64_t pageCount = 0;
};

namespace OCRWorker {

inline constexpr std::uint64_t kMaxDocumentBytes = 104'857'600;
inline constexpr std::int64_t kPageCap = 64;
inline constexpr std::size_t kMaxResultBytes = 20'971'504;
// The largest page the rasteriser draws (the decoders' own ceiling).
inline constexpr std::int64_t kMaxPagePixels = 40'000'000;

// Errors: the payload's (XPCVisionOCRContractError), the sealed contract's
// invalidInput and outputTooLarge, RecognitionError from the recogniser,
// exec::CancellationError once `stop` is requested. Private files (the
// recogniser's custom words) go into `scratch`; the duration is read on `clock`.
OCRWorkerResult execute(std::span<const std::uint8_t> payload, const std::stop_token& stop,
                        const std::filesystem::path& scratch, const exec::Clock& clock);

// The page text of one format from a page's blocks.
std::string pageText(VisionOCROptions::OutputFormat format, const std::vector<OCRBlock>& blocks);

using OCRLayout::usableEmbeddedText;

}  // namespace OCRWorker
}  // namespace tolvane::documents
