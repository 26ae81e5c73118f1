// The in-process runner of "vision_ocr": the task's images and PDF pages read
// inside the app by the recogniser the compute service uses
// (platform/text_recognition: Tesseract), a PDF page's own text layer taken instead
// where it is usable, the text of every page returned as an inline
// "ocr.result" document. The registry never constructs it (the service-side
// runner serves the workload); it is tested directly.
//
// The pages are listed and sized first, then drawn or decoded and recognised
// one at a time, so a job holds one page picture at once. cancel() forgets
// the task; the job's own cancellation stops the recognition of a page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/Execution/vision_ocr_options.h"
#include "app/Runners/kept_task_runner.h"
#include "app/Runners/kind_runner.h"
#include "platform/documents/document_images.h"
#include "platform/documents/ocr_layout.h"

namespace tolvane {

class TrustedDownload;
namespace vlm {
class PdfDocument;
}

namespace VisionOCRInput {

inline constexpr std::int64_t kHardPageCap = 64;
// The largest picture a page may be (the decoders' own ceiling).
inline constexpr std::int64_t kMaxPagePixels = vlm::kMaxDecodedPixels;

// A PDF page's own text, used instead of recognition.
struct EmbeddedText {
  std::string text;
};
// A picture to recognise, drawn or decoded when its turn comes: an image
// file, or a PDF page at a pixel size already checked.
struct Image {
  std::vector<std::uint8_t> bytes;  // an image file; empty for a PDF page
  std::shared_ptr<const vlm::PdfDocument> pdf;
  int pageIndex = 0;
  double scale = 1;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // Pictures are made upright by the decoder, so what is recognised is
  // always in orientation 1.
  int orientation = 1;
};
using Page = std::variant<EmbeddedText, Image>;

// The task's blobs in order, at most `pageCap` pages. Throws executionFailed
// "Could not decode image input", "Could not parse PDF", "PDF has no pages"
// or "Failed to create render context for PDF page <n>" (a page whose pixel
// size is not a finite number within the decoders' ceiling), and the input
// helpers' errors unchanged.
asio::awaitable<std::vector<Page>> pages(TaskAssignment task, double dpi, bool allowEmbeddedText, std::int64_t pageCap,
                                         const TrustedDownload& download, exec::CancelToken token = {});

// The picture of an Image page; the same errors.
vlm::RgbImage picture(const Image& page);

}  // namespace VisionOCRInput

class VisionOCRRunner : public WorkloadRunnerOf<job_kinds::workloads::kVisionOCR, KeptTaskRunner> {
 public:
  static constexpr char kRevision[] = "revision3";

  struct Environment {
    std::shared_ptr<const TrustedDownload> download;  // null: TrustedDownload::shared()
    // Where the recogniser's custom words go (the app's task scratch when none).
    std::optional<std::filesystem::path> scratchRoot;
  };

  VisionOCRRunner(asio::any_io_executor executor, Environment environment);

  // The page text of a format: the reading order of the blocks, or for
  // markdown their lines with an empty line at a paragraph gap.
  static std::string text(VisionOCROptions::OutputFormat format, const std::vector<documents::OCRBlock>& blocks);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  Environment environment_;
};

}  // namespace tolvane
