/*
 * Runs one text-recognition job in two passes. The first checks every document and queues its
 * pages as sources, so bad input or an oversized page ends the job before anything is recognised.
 * The second takes the sources in order: an embedded layer is used as it is, while any other page
 * is drawn or decoded, recognised and laid out. Blocks, text and counts then go into one JSON
 * document, whose size is checked last. Decoder and renderer input errors leave as invalidInput,
 * and a requested stop is checked before each page.
 */
#include "compute-service/Documents/ocr_worker.h"

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/vision_ocr_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/Documents/platform_json.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/documents/pdf_document.h"
#include "platform/documents/pdf_inspection.h"
#include "platform/text_recognition/text_recognizer.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/unicode/unicode.h"

namespace tolvane::documents::OCRWorker {
namespace {

using Format = VisionOCROptions::OutputFormat;
using SealedError = SealedXPCVisionOCRContractError;
using Json = nlohmann::json;  // std::map objects: keys come out sorted

constexpr char kUnsupportedMessage[] = "This computer's text recognizer does not offer ";

[[noreturn]] void invalidInput() { contracts::raise(SealedError::invalidInput); }

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw exec::CancellationError();
}

// One page of the job, checked but not yet drawn or decoded: all documents
// are read and their pages sized before the first page is recognised, then
// pages are drawn one at a time, so a job holds one page picture at once.
struct EmbeddedPage {
  std::string text;
};
struct PdfPage {
  std::shared_ptr<const vlm::PdfDocument> document;
  int index = 0;
  double scale = 1;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
struct ImagePage {
  std::size_t document = 0;
};
using PageSource = std::variant<EmbeddedPage, PdfPage, ImagePage>;

// A pixel size of scale x points, toward zero and at least 1; none when it is
// not a finite number of pixels.
std::optional<std::int64_t> pixels(double scale, double points) {
  const double value = std::trunc(scale * points);
  // The cap lies below 2^53 (about 9.007e15), so a pixel count under it converts to int64 exactly.
  // At 144 dpi the scale is 2 and 612 points give 1224 pixels.
  if (!std::isfinite(value) || value > 9.0e15) return std::nullopt;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(value));
}

void appendPdfPages(const XPCVisionOCRPayload::Document& document, const VisionOCROptions& options,
                    const std::stop_token& stop, std::vector<PageSource>& sources) {
  std::shared_ptr<const vlm::PdfDocument> pdf;
  try {
    // Held against the document limits before the renderer sees it.
    (void)inspectPdf(document.bytes);
    pdf = std::make_shared<const vlm::PdfDocument>(vlm::PdfDocument::open(document.bytes));
  } catch (const vlm::DocumentInputError&) {
    invalidInput();
  } catch (const PdfRefused&) {
    invalidInput();
  }
  const int count = pdf->pages();
  if (count < 1) invalidInput();
  // maxPages is applied to each PDF by itself, not to the job as a whole.
  const std::int64_t last = std::min<std::int64_t>(options.maxPages, count);
  const double scale = options.dpi / 72.0;
  for (int i = 0; i < last; ++i) {
    checkStop(stop);
    const std::optional<vlm::PdfDocument::Box> box = pdf->mediaBox(i);
    // A page without a media box gets no source, and so no number: numbering later counts sources,
    // not pages of the file.
    if (!box) continue;
    // The text layer comes without boxes, so when blocks are asked for the page goes on to
    // recognition whatever its layer holds.
    if (options.outputFormat != Format::blocks) {
      const std::optional<std::string> layer = pdf->text(i);
      if (layer) {
        if (auto usable = OCRLayout::usableEmbeddedText(*layer)) {
          sources.push_back(EmbeddedPage{std::move(*usable)});
          continue;
        }
      }
    }
    // Each side is held to the limit on its own before the two are multiplied: at 40,000,000 each
    // the product is at most 1.6e15, which int64 holds.
    const auto w = pixels(scale, box->width);
    const auto h = pixels(scale, box->height);
    // No bitmap can be made of a page this large: the job is refused rather
    // than a page-sized allocation tried.
    if (!w || !h || *w > kMaxPagePixels || *h > kMaxPagePixels || *w * *h > kMaxPagePixels) invalidInput();
    // Every queued page shares the one open document, which lives until the last of them is gone.
    sources.push_back(PdfPage{pdf, i, scale, *w, *h});
  }
}

vlm::RgbImage draw(const PdfPage& page) {
  try {
    return page.document->render(page.index, page.scale, page.width, page.height, vlm::kPdfPageTimeLimit);
  } catch (const vlm::DocumentInputError&) {
    invalidInput();
  }
}

vlm::RgbImage decode(const XPCVisionOCRPayload::Document& document) {
  try {
    return vlm::decodeImage(document.bytes, kMaxPagePixels);
  } catch (const vlm::DocumentInputError&) {
    invalidInput();
  }
}

// The recognised page's blocks (y from the top) and the confidence of the
// first block of each text.
struct RecognisedPage {
  std::vector<OCRBlock> blocks;
  std::map<std::string, double> confidence;
};

RecognisedPage recognise(TextRecognizer& recognizer, const vlm::RgbImage& image, const std::stop_token& stop) {
  RecognisedPage page;
  for (const Observation& o : recognizer.recognize(image, stop)) {
    // The recogniser measures y from the bottom edge to the box's lower side; layout wants the top
    // side from the top. With y 0.7 and height 0.1 the new y is 0.2.
    page.blocks.push_back(OCRBlock{o.text, o.x, 1.0 - o.y - o.height, o.width, o.height});
    // emplace keeps the first entry, so two boxes that both read "Total" both report the first
    // one's confidence.
    page.confidence.emplace(o.text, static_cast<double>(o.confidence));
  }
  return page;
}

Json blockObject(const OCRBlock& block, const std::map<std::string, double>& confidence) {
  // Blocks carry no confidence of their own, so it is found again by exact text.
  const auto found = confidence.find(block.text);
  return Json{{"text", block.text},
              {"confidence", found == confidence.end() ? 0.0 : found->second},
              {"bbox", {{"x", block.x}, {"y", block.y}, {"width", block.width}, {"height", block.height}}}};
}

}  // namespace

std::string pageText(Format format, const std::vector<OCRBlock>& blocks) {
  // The blocks format shares the plain reading order; its boxes are added by execute().
  return format == Format::markdown ? OCRLayout::markdownText(blocks) : OCRLayout::readingOrderText(blocks);
}

OCRWorkerResult execute(std::span<const std::uint8_t> payload, const std::stop_token& stop,
                        const std::filesystem::path& scratch, const exec::Clock& clock) {
  const exec::MonotonicTime started = clock.monotonicNow();
  const XPCVisionOCRPayload::Decoded decoded = XPCVisionOCRPayload::decode(payload);
  for (const auto& document : decoded.documents) {
    if (document.bytes.size() > kMaxDocumentBytes) invalidInput();
  }
  const VisionOCROptions options = VisionOCROptions::parse(decoded.options, kPageCap);

  std::vector<PageSource> sources;
  for (std::size_t d = 0; d < decoded.documents.size(); ++d) {
    const auto& document = decoded.documents[d];
    if (vlm::isPdfDocument(document)) {
      appendPdfPages(document, options, stop, sources);
    } else {
      try {
        // The header is read and the decode planned now; pixels come later.
        (void)vlm::planDecode(vlm::probeImage(document.bytes), kMaxPagePixels);
      } catch (const vlm::DocumentInputError&) {
        invalidInput();
      }
      sources.push_back(ImagePage{d});
    }
  }
  if (sources.empty()) invalidInput();

  const std::vector<std::string> supported = TextRecognizer::supportedLanguages();
  std::vector<std::string> unsupported;
  for (const auto& language : options.languages) {
    // An unsupported language is not refused: the whole list still goes to the recogniser and into
    // the result, and the names end up in one warning.
    if (std::find(supported.begin(), supported.end(), language) == supported.end()) unsupported.push_back(language);
  }

  // Made at the first page that needs recognition and reused after that, so a job of embedded
  // pages alone never builds one.
  std::unique_ptr<TextRecognizer> recognizer;
  Json pages = Json::array();
  std::int64_t characters = 0;
  std::int64_t embeddedPages = 0;
  std::vector<std::int64_t> emptyPages;
  for (std::size_t n = 0; n < sources.size(); ++n) {
    checkStop(stop);
    // Numbers start at 1 and run on across all documents of the job.
    Json page = {{"page", n + 1}};
    std::string text;
    if (const auto* embedded = std::get_if<EmbeddedPage>(&sources[n])) {
      text = embedded->text;
      page["source"] = "embedded";
      ++embeddedPages;
    } else {
      const vlm::RgbImage image = std::holds_alternative<PdfPage>(sources[n])
                                      ? draw(std::get<PdfPage>(sources[n]))
                                      : decode(decoded.documents[std::get<ImagePage>(sources[n]).document]);
      if (!recognizer) {
        RecognitionSettings settings;
        settings.languages = options.languages;
        settings.usesLanguageCorrection = options.usesLanguageCorrection;
        settings.customWords = options.customWords;
        settings.minimumTextHeight = options.minimumTextHeight;
        if (const auto& r = options.regionOfInterest) {
          settings.regionOfInterest = RecognitionSettings::Region{r->x, r->y, r->width, r->height};
        }
        settings.scratch = scratch;
        recognizer = std::make_unique<TextRecognizer>(settings);
      }
      const RecognisedPage recognised = recognise(*recognizer, image, stop);
      text = pageText(options.outputFormat, recognised.blocks);
      // Counts pages where the recogniser found no block at all; embedded pages do not reach this.
      if (recognised.blocks.empty()) emptyPages.push_back(static_cast<std::int64_t>(n + 1));
      if (options.outputFormat == Format::blocks) {
        Json blocks = Json::array();
        for (const OCRBlock& block : OCRLayout::ordered(recognised.blocks)) {
          blocks.push_back(blockObject(block, recognised.confidence));
        }
        page["blocks"] = std::move(blocks);
      }
    }
    // Counted before the move below empties text; these are graphemes, so a letter with a
    // combining accent counts once.
    characters += static_cast<std::int64_t>(unicode::graphemeCount(text));
    page["text"] = std::move(text);
    pages.push_back(std::move(page));
  }

  // Read before pages is moved into the document, where its size would be lost.
  const auto pageCount = static_cast<std::int64_t>(pages.size());
  Json document = {
      {"object", "ocr.result"},
      {"engine", "apple-vision"},
      {"revision", "revision3"},
      {"languages", options.languages},
      {"pages", std::move(pages)},
      {"usage", {{"pages", pageCount}, {"characters", characters}, {"embedded_text_pages", embeddedPages}}}};
  if (!unsupported.empty()) {
    std::string message = kUnsupportedMessage;
    for (std::size_t i = 0; i < unsupported.size(); ++i) message += (i > 0 ? ", " : "") + unsupported[i];
    message += ".";
    document["warnings"] =
        Json::array({{{"code", "unsupported_language"}, {"message", message}, {"supported_languages", supported}}});
  }
  // With no language warning the key is absent: operator[] then makes it null and emplace_back
  // turns null into an array. Otherwise this entry follows the language one.
  if (auto warning = noTextWarning(emptyPages)) document["warnings"].emplace_back(std::move(*warning));
  OCRWorkerResult result;
  result.json = platformJSON(document);
  // Measured on the serialised bytes, so escapes and JSON syntax count towards the limit.
  if (result.json.size() > kMaxResultBytes) contracts::raise(SealedError::outputTooLarge);
  result.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - started).count();
  result.pageCount = pageCount;
  return result;
}

}  // namespace tolvane::documents::OCRWorker
