/*
 * Turns a prepared task into one result document in two passes. The first resolves the input blobs
 * and lists pages up to the cap, taking a PDF page's usable text layer or checking the size of
 * what must be drawn, so an unreadable header or an oversized page fails before recognition
 * starts. The second walks that list, makes each picture when it is reached, recognises it and
 * builds the page's text and, for the blocks format, its boxes. Warnings, usage and metering come
 * last, from counts kept during the walk.
 */
#include "app/Runners/vision_ocr_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stop_token>

#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/vision_runner_io.h"
#include "platform/documents/pdf_document.h"
#include "platform/documents/pdf_inspection.h"
#include "platform/text_recognition/text_recognizer.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using Format = VisionOCROptions::OutputFormat;

[[noreturn]] void undecodable() { throw RunnerError::executionFailed("Could not decode image input"); }
[[noreturn]] void unparsable() { throw RunnerError::executionFailed("Could not parse PDF"); }
[[noreturn]] void noRenderContext(int index) {
  throw RunnerError::executionFailed("Failed to create render context for PDF page " + std::to_string(index + 1));
}

// A pixel size of scale x points, toward zero and at least 1; none when it is
// not a finite number of pixels the decoders could hold.
std::optional<std::int64_t> pagePixels(double scale, double points) {
  // At scale 2 a side of 595.3 points gives 1190.6, cut to 1190 pixels; a side that comes to 0.5
  // is cut to 0 and raised to 1 below.
  const double value = std::trunc(scale * points);
  // This test must come before the cast, because converting a double that an int64 cannot hold is
  // undefined behaviour.
  if (!std::isfinite(value) || value > static_cast<double>(VisionOCRInput::kMaxPagePixels)) return std::nullopt;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(value));
}

// Appends one PDF's pages to a list that may already hold pages of earlier blobs. Each entry is
// either the page's own text or an Image that shares the open document and is drawn later by
// picture().
void appendPdfPages(const std::vector<std::uint8_t>& bytes, double dpi, bool allowEmbeddedText, std::int64_t pageCap,
                    std::vector<VisionOCRInput::Page>& pages) {
  std::shared_ptr<const vlm::PdfDocument> pdf;
  try {
    // Held against the document limits before the renderer sees it.
    (void)documents::inspectPdf(bytes);
    pdf = std::make_shared<const vlm::PdfDocument>(vlm::PdfDocument::open(bytes));
  } catch (const documents::PdfRefused&) {
    unparsable();
  } catch (const vlm::DocumentInputError&) {
    unparsable();
  }
  const int count = pdf->pages();
  if (count < 1) throw RunnerError::executionFailed("PDF has no pages");
  const double scale = dpi / 72.0;
  // The cap is held against the whole list, not this document: with a cap of 5 and 3 pages already
  // listed, at most 2 are taken here.
  for (int i = 0; i < count && static_cast<std::int64_t>(pages.size()) < pageCap; ++i) {
    const std::optional<vlm::PdfDocument::Box> box = pdf->mediaBox(i);
    // A page without a media box is left out and uses up none of the cap. Result pages are
    // numbered by their place in the list, so later pages move up by one.
    if (!box) continue;
    if (allowEmbeddedText) {
      if (const std::optional<std::string> layer = pdf->text(i)) {
        // A missing or unusable layer falls through to drawing, so the page is recognised like a
        // scan.
        if (auto usable = documents::OCRLayout::usableEmbeddedText(*layer)) {
          pages.push_back(VisionOCRInput::EmbeddedText{std::move(*usable)});
          continue;
        }
      }
    }
    const auto width = pagePixels(scale, box->width);
    const auto height = pagePixels(scale, box->height);
    // Each side has passed the ceiling alone, but their product is the real picture size and needs
    // its own check. The null tests come first because the product dereferences both.
    if (!width || !height || *width * *height > VisionOCRInput::kMaxPagePixels) noRenderContext(i);
    VisionOCRInput::Image page;
    // Every drawn page shares ownership of the document, which therefore stays open until the last
    // of them is gone.
    page.pdf = pdf;
    page.pageIndex = i;
    page.scale = scale;
    page.width = *width;
    page.height = *height;
    pages.push_back(std::move(page));
  }
}

json::Json blockObject(const documents::OCRBlock& block, const std::map<std::string, double>& confidence) {
  // A block carries no confidence, and blocks are reordered before they get here, so the value is
  // found by the block's text rather than by position.
  const auto found = confidence.find(block.text);
  return {{"text", block.text},
          {"confidence", found == confidence.end() ? 0.0 : found->second},
          {"bbox", {{"x", block.x}, {"y", block.y}, {"width", block.width}, {"height", block.height}}}};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out;
}

}  // namespace

namespace VisionOCRInput {

asio::awaitable<std::vector<Page>> pages(TaskAssignment task, double dpi, bool allowEmbeddedText, std::int64_t pageCap,
                                         const TrustedDownload& download, exec::CancelToken token) {
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving =
      VisionRunnerIO::resolveInputBlobs(std::move(task), download, token);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  std::vector<Page> out;
  for (const VisionRunnerIO::InputBlob& blob : blobs) {
    // Checked before the blob is looked at, so once the list is full a later broken file is not
    // opened and cannot fail the job.
    if (static_cast<std::int64_t>(out.size()) >= pageCap) break;
    token.checkCancellation();
    if (vlm::isPdf(blob.bytes, blob.filename)) {
      appendPdfPages(blob.bytes, dpi, allowEmbeddedText, pageCap, out);
      continue;
    }
    try {
      // The header is read and the decode planned now; pixels come later.
      (void)vlm::planDecode(vlm::probeImage(blob.bytes), kMaxPagePixels);
    } catch (const vlm::DocumentInputError&) {
      undecodable();
    }
    Image page;
    // The blobs live only as long as this coroutine, so the page takes its own copy of the file
    // for picture() to decode later.
    page.bytes = blob.bytes;
    out.push_back(std::move(page));
  }
  co_return out;
}

// The document pointer decides the kind: set means a PDF page drawn at the size fixed during
// listing, null means an image file decoded from its bytes. Decoder errors become the same
// messages the listing uses, so callers see one wording whichever pass fails.
vlm::RgbImage picture(const Image& page) {
  try {
    if (page.pdf) return page.pdf->render(page.pageIndex, page.scale, page.width, page.height, vlm::kPdfPageTimeLimit);
    return vlm::decodeImage(page.bytes, kMaxPagePixels);
  } catch (const vlm::DocumentInputError&) {
    if (page.pdf) noRenderContext(page.pageIndex);
    undecodable();
  }
}

}  // namespace VisionOCRInput

VisionOCRRunner::VisionOCRRunner(asio::any_io_executor executor, Environment environment)
    : WorkloadRunnerOf(std::move(executor)), environment_(std::move(environment)) {}

std::string VisionOCRRunner::text(Format format, const std::vector<documents::OCRBlock>& blocks) {
  return format == Format::markdown ? documents::OCRLayout::markdownText(blocks)
                                    : documents::OCRLayout::readingOrderText(blocks);
}

asio::awaitable<RunnerResult> VisionOCRRunner::doExecute(Progress progress) {
  const TaskAssignment task = preparedTask();
  exec::Clock& clock = executionContext().clock();
  // Taken before the input is loaded, so the reported duration includes downloads as well as
  // recognition.
  const auto started = clock.monotonicNow();
  const VisionOCROptions options = VisionOCROptions::parse(MediaRunnerIO::payload(task), VisionOCRInput::kHardPageCap);

  progress(0.05, std::string("Loading input\u2026"));
  const TrustedDownload& download = environment_.download ? *environment_.download : TrustedDownload::shared();
  // Embedded text is allowed for every format but blocks, because a text layer is kept as a bare
  // string and has no boxes to report.
  asio::awaitable<std::vector<VisionOCRInput::Page>> loading =
      VisionOCRInput::pages(task, options.dpi, options.outputFormat != Format::blocks, options.maxPages, download,
                            executionContext().token());
  const std::vector<VisionOCRInput::Page> pages = co_await std::move(loading);
  if (pages.empty()) throw RunnerError::executionFailed("input_rejected: No image data found in input");

  const std::vector<std::string> offered = documents::TextRecognizer::supportedLanguages();
  // An unoffered language does not stop the job. It is only collected for the warning, and the
  // full requested list still goes to the recogniser.
  std::vector<std::string> unsupported;
  for (const std::string& language : options.languages)
    if (std::find(offered.begin(), offered.end(), language) == offered.end()) unsupported.push_back(language);

  // The job's cancellation reaches the page being recognised.
  std::stop_source stop;
  // The callback holds a reference to stop, so the registration is declared after it and is
  // destroyed first.
  const exec::CancelToken::Registration stopping =
      executionContext().token().onCancel([&stop] { stop.request_stop(); });
  // Made at the first page that needs recognition and reused after that; a job whose pages all
  // have usable text layers never makes one.
  std::unique_ptr<documents::TextRecognizer> recognizer;
  json::Json pageObjects = json::Json::array();
  std::int64_t characters = 0;
  std::int64_t embeddedPages = 0;
  std::vector<std::int64_t> emptyPages;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Pages fill the span from 0.1 up to 0.95 and report as they start: page 3 of 4 gives 0.1 +
    // 0.85 * 2 / 4 = 0.525.
    progress(0.1 + 0.85 * static_cast<double>(i) / static_cast<double>(pages.size()),
             "Reading page " + std::to_string(i + 1) + "/" + std::to_string(pages.size()) + "\u2026");
    json::Json page = {{"page", i + 1}};
    std::string pageText;
    if (const auto* embedded = std::get_if<VisionOCRInput::EmbeddedText>(&pages[i])) {
      pageText = embedded->text;
      page["text"] = pageText;
      page["source"] = "embedded";
      ++embeddedPages;
    } else {
      const vlm::RgbImage image = VisionOCRInput::picture(std::get<VisionOCRInput::Image>(pages[i]));
      if (!recognizer) {
        documents::RecognitionSettings settings;
        settings.languages = options.languages;
        settings.usesLanguageCorrection = options.usesLanguageCorrection;
        settings.customWords = options.customWords;
        settings.minimumTextHeight = options.minimumTextHeight;
        if (const auto& r = options.regionOfInterest)
          settings.regionOfInterest = documents::RecognitionSettings::Region{r->x, r->y, r->width, r->height};
        settings.scratch = TaskScratch::dir(task.id, environment_.scratchRoot.value_or(TaskScratch::rootDir()));
        recognizer = std::make_unique<documents::TextRecognizer>(settings);
      }
      std::vector<documents::OCRBlock> blocks;
      std::map<std::string, double> confidence;
      for (const documents::Observation& o : recognizer->recognize(image, stop.get_token())) {
        // Observations measure y from the bottom edge to the box's lower side, blocks from the top
        // to its upper side. A box with y 0.7 and height 0.1 becomes 1 - 0.7 - 0.1 = 0.2.
        blocks.push_back({o.text, o.x, 1.0 - o.y - o.height, o.width, o.height});
        // Keeps the first value when two observations have the same text.
        confidence.emplace(o.text, static_cast<double>(o.confidence));
      }
      pageText = text(options.outputFormat, blocks);
      if (blocks.empty()) emptyPages.push_back(static_cast<std::int64_t>(i + 1));
      page["text"] = pageText;
      if (options.outputFormat == Format::blocks) {
        json::Json objects = json::Json::array();
        for (const documents::OCRBlock& block : documents::OCRLayout::ordered(blocks))
          objects.push_back(blockObject(block, confidence));
        page["blocks"] = std::move(objects);
      }
    }
    // Counts what a reader sees as characters, not bytes: an e followed by a combining accent is
    // one.
    characters += static_cast<std::int64_t>(unicode::graphemeCount(pageText));
    pageObjects.push_back(std::move(page));
  }

  progress(0.97, std::string("Building response\u2026"));
  // Read now because the array is moved into the document just below.
  const auto pageCount = static_cast<std::int64_t>(pageObjects.size());
  json::Json document = {
      {"object", "ocr.result"},
      {"engine", "apple-vision"},
      {"revision", kRevision},
      {"languages", options.languages},
      {"pages", std::move(pageObjects)},
      {"usage", {{"pages", pageCount}, {"characters", characters}, {"embedded_text_pages", embeddedPages}}}};
  if (!unsupported.empty()) {
    // Assigned before the no-text warning is appended; the other way round this would replace it.
    // When no language is unsupported, the append creates the array itself.
    document["warnings"] = json::Json::array(
        {{{"code", "unsupported_language"},
          {"message", "This computer's text recognizer does not offer " + joined(unsupported) + ". Recognition ran with " +
                          joined(options.languages) + " and may be empty."},
          {"supported_languages", offered}}});
  }
  if (auto warning = noTextWarning(emptyPages)) document["warnings"].emplace_back(std::move(*warning));
  std::string serialised;
  try {
    // Serialising throws a type_error on a string that is not valid UTF-8, which is reported as a
    // failed run.
    serialised = document.dump();
  } catch (const json::Json::type_error&) {
    throw RunnerError::executionFailed("Result not UTF-8 encodable");
  }
  progress(1.0, std::nullopt);

  co_return RunnerResult::inlineResult(task.id, std::chrono::duration<double>(clock.monotonicNow() - started).count(),
                                       kWorkloadID, std::move(serialised),
                                       std::map<std::string, double>{{"pages", static_cast<double>(pageCount)}});
}

}  // namespace tolvane
