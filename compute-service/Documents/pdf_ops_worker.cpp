/*
 * Carries out one PDF operation on a bundle of input files: counting pages, extracting text,
 * merging, picking or splitting pages, or stamping a watermark. execute() makes a private working
 * directory and unpacks the inputs, executePrepared() times the job and clears the directory on
 * failure, and run() opens the first input and branches on the operation. An input is inspected
 * before its pages are used, and files written are held to a size limit. Counts and text return as
 * JSON, other results as a file or bundle whose directory is handed back for cleanup. Stops are
 * checked between pages, parts or files.
 */
#include "compute-service/Documents/pdf_ops_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "app/Execution/xpc_bounded_file_bundle.h"
#include "compute-service/Documents/platform_json.h"
#include "platform/documents/pdf_document.h"
#include "platform/documents/pdf_inspection.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/posix/uuid.h"
#include "platform/unicode/unicode.h"

namespace tolvane::documents {
namespace {

namespace fs = std::filesystem;
using Error = XPCPDFKitOpsContractError;
using Json = nlohmann::json;

[[noreturn]] void raise(Error e) { contracts::raise(e); }

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw exec::CancellationError();
}

// Errors are dropped so that a failed cleanup cannot replace the exception being handled; a path
// already gone is fine too.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// One opened input: qpdf's document, after the limits were checked.
struct Opened {
  std::unique_ptr<QPDF> pdf;
  // Handles into pdf, usable only while it lives. As pdf is held by pointer, moving an Opened
  // leaves the document and these handles in place.
  std::vector<QPDFPageObjectHelper> pages;
};

// An input that cannot be read, is encrypted (even without a password) or
// locked, has no pages or breaks the document limits is invalidInput.
Opened open(const fs::path& file) {
  try {
    Opened out;
    out.pdf = std::make_unique<QPDF>();
    out.pdf->setSuppressWarnings(true);
    out.pdf->processFile(file.c_str());
    const PdfInspection inspection = inspectPdf(*out.pdf);
    if (inspection.encrypted || inspection.pages < 1) raise(Error::invalidInput);
    out.pages = QPDFPageDocumentHelper(*out.pdf).getAllPages();
    if (out.pages.empty()) raise(Error::invalidInput);
    return out;
  } catch (const contracts::ContractError&) {
    // Contract errors keep their own code; any other standard exception from qpdf or the
    // inspection becomes invalidInput below.
    throw;
  } catch (const std::exception&) {
    raise(Error::invalidInput);
  }
}

std::unique_ptr<QPDF> emptyDocument() {
  auto pdf = std::make_unique<QPDF>();
  pdf->emptyPDF();
  return pdf;
}

// Appends a page (from another document: qpdf copies it and its resources;
// a page added twice is added as a second page object).
void append(QPDF& destination, QPDFPageObjectHelper page) { QPDFPageDocumentHelper(destination).addPage(page, false); }

// Also refuses a file that is empty or whose size cannot be read, under the same error.
std::int64_t sizeWithin(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size == 0 || size > static_cast<std::uintmax_t>(PDFOpsWorker::kMaxOutputBytes))
    raise(Error::outputTooLarge);
  return static_cast<std::int64_t>(size);
}

// The file made 0600 before qpdf writes it; streams are copied as they are
// (never decoded), so a compressed bomb stays a few kilobytes.
fs::path write(QPDF& pdf, const fs::path& destination) {
  // O_EXCL and O_NOFOLLOW make this fail if the name exists, even as a link, so each output in one
  // directory needs a name of its own.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) raise(Error::executionFailed);
  // fdopen takes over the descriptor only on success, which is why the failure branch closes it by
  // hand.
  FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    raise(Error::executionFailed);
  }
  try {
    // The final true gives the stream to the writer, which closes it; there must be no fclose
    // here. The writer goes out of scope before sizeWithin() reads the size, so the data has been
    // flushed by then.
    QPDFWriter writer(pdf, destination.c_str(), out, true);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.setStaticID(false);
    writer.write();
  } catch (const std::exception&) {
    raise(Error::executionFailed);
  }
  sizeWithin(destination);
  return destination;
}

std::string inlineResult(const XPCPDFKitOpsRequest& request, std::int64_t pageCount, const std::string* text) {
  Json object = {{"object", "pdf.ops.result"}, {"engine", "pdfkit:xpc_v1"}, {"op", request.operation},
                 {"page_count", pageCount},    {"output_count", 1},         {"usage", {{"operations", 1}}}};
  if (text != nullptr) object["text"] = *text;
  std::string json;
  try {
    json = platformJSON(object);
  } catch (const std::exception&) {
    raise(Error::outputTooLarge);  // text that is no UTF-8
  }
  // Escaping can make the JSON longer than the text, so text that passed the check in
  // extractText() may still be refused here.
  if (json.size() > PDFOpsWorker::kMaxTextBytes) raise(Error::outputTooLarge);
  return json;
}

std::string extractText(const fs::path& file, std::int64_t pageCount, const std::stop_token& stop) {
  std::string text;
  try {
    const vlm::PdfDocument document = vlm::PdfDocument::openFile(file);
    for (std::int64_t i = 0; i < pageCount; ++i) {
      checkStop(stop);
      const std::optional<std::string> page = document.text(static_cast<int>(i));
      // A page without text still gets its line break, so three pages with an empty middle one
      // give "a\n\nc".
      if (page) text += *page;
      if (i + 1 < pageCount) text += '\n';
      if (text.size() > PDFOpsWorker::kMaxTextBytes) raise(Error::outputTooLarge);
    }
  } catch (const vlm::DocumentInputError&) {
    raise(Error::invalidInput);
  }
  return text;
}

// Spaces (category Zs) and tabs; line breaks stay.
std::string trimSpaces(std::string_view text) {
  return unicode::trimCodePoints(text, [](char32_t c) { return c == 0x09 || unicode::isSpaceSeparator(c); });
}

std::int64_t bound(std::string_view text) {
  const std::string trimmed = trimSpaces(text);
  std::string_view digits = trimmed;
  // One leading plus is allowed: "+7" gives 7, while "+" alone leaves no digits and is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) raise(Error::invalidInput);
  // from_chars would accept a minus sign and stop quietly at the first other character, so the
  // digits are checked beforehand.
  for (const char c : digits) {
    if (c < '0' || c > '9') raise(Error::invalidInput);
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With only digits left, the error that can remain is a number too large for int64, such as
  // 99999999999999999999.
  if (error != std::errc() || end != digits.data() + digits.size()) raise(Error::invalidInput);
  return value;
}

// The stamp pages (one per source page, each of its page's size) drawn by
// cairo into their own PDF: the text centred, its baseline through the
// centre, rising 30 degrees from left to right... seen on the page, the
// baseline descends (the drawing's y axis points down).
void drawStamps(const std::vector<std::pair<double, double>>& sizes, const std::string& text, const fs::path& file) {
  const std::size_t characters = unicode::graphemeCount(text);
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), sizes.front().first, sizes.front().second);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    raise(Error::executionFailed);
  }
  cairo_t* cr = cairo_create(surface);
  for (const auto& [w, h] : sizes) {
    // The size holds for the page being drawn and must be set before anything is put on it.
    cairo_pdf_surface_set_size(surface, w, h);
    cairo_save(cr);
    cairo_translate(cr, w * 0.5, h * 0.5);
    cairo_rotate(cr, M_PI / 6);
    cairo_select_font_face(cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, PDFOpsWorker::watermarkFontSize(w, characters));
    cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.3);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    // Starting half the advance to the left of the origin centres the text: an advance of 200
    // starts at -100.
    cairo_move_to(cr, -0.5 * extents.x_advance, 0);
    cairo_show_text(cr, text.c_str());
    cairo_restore(cr);
    cairo_show_page(cr);
  }
  // A cairo context keeps its first error, so one check after the loop covers every page.
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  // Finishing writes the end of the PDF and can itself fail, so the surface is asked for its
  // status again before it is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS || finished != CAIRO_STATUS_SUCCESS) raise(Error::executionFailed);
  ::chmod(file.c_str(), 0600);
}

fs::path watermark(Opened& source, const std::string& text, const fs::path& directory, const std::stop_token& stop) {
  if (text.empty()) raise(Error::executionFailed);
  std::vector<std::pair<double, double>> sizes;
  for (auto& page : source.pages) {
    const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
    // Only the extent is kept; the box's origin comes back in when the stamp is placed.
    sizes.emplace_back(std::abs(box.urx - box.llx), std::abs(box.ury - box.lly));
  }
  const fs::path stampFile = directory / "stamp.pdf";
  drawStamps(sizes, text, stampFile);
  QPDF stamps;
  stamps.setSuppressWarnings(true);
  stamps.processFile(stampFile.c_str());
  std::vector<QPDFPageObjectHelper> stampPages = QPDFPageDocumentHelper(stamps).getAllPages();
  if (stampPages.size() != source.pages.size()) raise(Error::executionFailed);
  QPDF& pdf = *source.pdf;
  for (std::size_t i = 0; i < source.pages.size(); ++i) {
    checkStop(stop);
    QPDFPageObjectHelper& page = source.pages[i];
    // Turned into a form and copied, since an object of one QPDF cannot be used directly in
    // another.
    QPDFObjectHandle form = pdf.copyForeignObject(stampPages[i].getFormXObjectForPage());
    // With true, qpdf gives the page its own top-level copy of inherited or shared resources
    // before entries are added to it.
    QPDFObjectHandle resources = page.getAttribute("/Resources", true);
    if (!resources.isDictionary()) {
      resources = QPDFObjectHandle::newDictionary();
      page.getObjectHandle().replaceKey("/Resources", resources);
    }
    if (!resources.getKey("/XObject").isDictionary())
      resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    int suffix = 1;
    // Tries /TvStamp1, then /TvStamp2 and so on until the name is free, so a resource of the
    // page's own is not replaced.
    const std::string name = resources.getUniqueResourceName("/TvStamp", suffix);
    resources.getKey("/XObject").replaceKey(name, form);
    const std::string placed = page.placeFormXObject(form, name, page.getMediaBox().getArrayAsRectangle());
    // The page's own drawing is closed off in its own graphics state first.
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, "q\n"), true);
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, "\nQ\n" + placed), false);
  }
  fs::path result = write(pdf, directory / "result.pdf");
  std::error_code ignored;
  // Removed only after the write, as qpdf reads the copied stamp streams while writing.
  fs::remove(stampFile, ignored);
  return result;
}

PDFOpsResult run(const XPCPDFKitOpsRequest& request, const std::vector<fs::path>& inputs, const fs::path& directory,
                 const std::stop_token& stop, const exec::Clock& clock, exec::MonotonicTime started) {
  if (inputs.empty() || static_cast<std::int64_t>(inputs.size()) != request.inputCount) raise(Error::invalidInput);
  Opened first = open(inputs.front());
  const auto pageCount = static_cast<std::int64_t>(first.pages.size());
  PDFOpsResult result;
  result.cleanup = directory;
  result.pageCount = pageCount;
  const std::string& op = request.operation;
  if (op == "page_count") {
    result.inlineJSON = inlineResult(request, pageCount, nullptr);
  } else if (op == "extract_text") {
    const std::string text = extractText(inputs.front(), pageCount, stop);
    result.inlineJSON = inlineResult(request, pageCount, &text);
  } else if (op == "merge") {
    auto merged = emptyDocument();
    std::int64_t total = 0;
    const auto appendAll = [&](Opened& document) {
      total += static_cast<std::int64_t>(document.pages.size());
      // The merged document is held to the same page limit as any input.
      if (total > kMaxDocumentPages) raise(Error::invalidInput);
      for (auto& page : document.pages) append(*merged, page);
    };
    appendAll(first);
    // Copied streams are read when merged is written, so every source stays open here until then.
    std::vector<Opened> others;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      checkStop(stop);
      others.push_back(open(inputs[i]));
      appendAll(others.back());
    }
    result.output = PDFOpsResult::Output::file;
    result.file = write(*merged, directory / "result.pdf");
  } else if (op == "extract_pages") {
    const std::vector<PageRange> selected = PDFOpsWorker::ranges(request.pages, pageCount);
    auto extracted = emptyDocument();
    for (const PageRange& range : selected) {
      // Page numbers count from 1 and ranges may overlap: "1-3,2" gives pages 1, 2, 3 and 2 again.
      for (std::int64_t p = range.lower; p <= range.upper; ++p) {
        checkStop(stop);
        append(*extracted, first.pages[static_cast<std::size_t>(p - 1)]);
      }
    }
    result.output = PDFOpsResult::Output::file;
    result.file = write(*extracted, directory / "result.pdf");
  } else if (op == "split") {
    const std::vector<PageRange> selected = PDFOpsWorker::ranges(request.pages, pageCount);
    std::vector<fs::path> parts;
    // Each range makes one part, in the order given: "1-2,5" gives part-1.pdf with two pages and
    // part-2.pdf with one.
    for (std::size_t k = 0; k < selected.size(); ++k) {
      checkStop(stop);
      auto part = emptyDocument();
      for (std::int64_t p = selected[k].lower; p <= selected[k].upper; ++p) {
        append(*part, first.pages[static_cast<std::size_t>(p - 1)]);
      }
      parts.push_back(write(*part, directory / ("part-" + std::to_string(k + 1) + ".pdf")));
    }
    const fs::path bundle = directory / "parts.bundle";
    XPCBoundedFileBundle::pack(parts, bundle, PDFOpsWorker::kMaxParts, PDFOpsWorker::kMaxPartsBytes);
    for (const auto& part : parts) {
      std::error_code ignored;
      fs::remove(part, ignored);
    }
    result.output = PDFOpsResult::Output::bundle;
    result.file = bundle;
    result.outputCount = static_cast<std::int64_t>(selected.size());
  } else if (op == "watermark") {
    result.output = PDFOpsResult::Output::file;
    result.file = watermark(first, request.watermarkText.value_or(""), directory, stop);
  } else {
    raise(Error::invalidInput);
  }
  if (result.output != PDFOpsResult::Output::inlineJSON) result.outputBytes = sizeWithin(result.file);
  result.durationSeconds = std::chrono::duration<double>(clock.monotonicNow() - started).count();
  return result;
}

}  // namespace

namespace PDFOpsWorker {

double watermarkFontSize(double width, std::size_t characters) {
  // On a page 612 wide, 12 characters give 979.2 / 12 = 81.6; 2 characters count as 4 and 244.8 is
  // cut to 96; 60 characters give 16.3, raised to 24.
  return std::min(std::max(width * 1.6 / std::max<double>(static_cast<double>(characters), 4.0), 24.0), 96.0);
}

std::vector<PageRange> ranges(const std::optional<std::string>& text, std::int64_t pageCount) {
  if (!text || text->empty()) raise(Error::invalidInput);
  std::vector<std::string_view> pieces;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // At the last piece comma is npos and substr takes all that remains. A trailing comma leaves
    // an empty piece, which bound() refuses.
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (pieces.size() > kMaxRanges) raise(Error::invalidInput);
  std::vector<PageRange> out;
  std::int64_t total = 0;
  for (const std::string_view piece : pieces) {
    const std::string trimmed = trimSpaces(piece);
    // Splits at the first hyphen: "4" is 4 to 4, "2-5" is 2 to 5, and "-3", "3-" and "1-2-3" fail
    // in bound().
    const std::size_t hyphen = trimmed.find('-');
    const std::string_view whole = trimmed;
    const std::int64_t lower = bound(whole.substr(0, hyphen));
    const std::int64_t upper = hyphen == std::string::npos ? lower : bound(whole.substr(hyphen + 1));
    if (lower < 1 || upper < lower || upper > pageCount) raise(Error::invalidInput);
    // Both ends lie within 1 to pageCount by now, so the sum cannot overflow before the next
    // check. Overlapping ranges count their shared pages each time.
    total += upper - lower + 1;
    if (total > kMaxSelectedPages) raise(Error::invalidInput);
    out.push_back(PageRange{lower, upper});
  }
  return out;
}

PDFOpsResult executePrepared(const XPCPDFKitOpsRequest& request, const std::vector<fs::path>& inputs,
                             const fs::path& workingDirectory, const std::stop_token& stop,
                             const exec::Clock& clock) {
  const exec::MonotonicTime started = clock.monotonicNow();
  try {
    return run(request, inputs, workingDirectory, stop, clock, started);
  } catch (...) {
    // The directory is given up on any failure, prepared inputs in it included; on success it
    // stays for the caller, named in result.cleanup.
    removeQuietly(workingDirectory);
    throw;
  }
}

PDFOpsResult execute(const XPCPDFKitOpsRequest& request, const fs::path& inputBundle, const std::stop_token& stop,
                     const exec::Clock& clock) {
  const fs::path directory = ComputeServicePrivateScratch::directory() / ("tv-xpc-pdf-" + Uuid::random().uppercase());
  // mkdir fails if the name exists, so the directory is certainly new, and its mode opens it to
  // this user alone.
  if (::mkdir(directory.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "pdf working directory");
  try {
    const std::vector<fs::path> inputs =
        XPCBoundedFileBundle::unpack(inputBundle, directory, "pdf", kMaxInputFiles, kMaxInputBytes, "pdf");
    return executePrepared(request, inputs, directory, stop, clock);
  } catch (const XPCBoundedFileBundleError& e) {
    // executePrepared() may have removed the directory already; a second removal does no harm.
    removeQuietly(directory);
    raise(e.kind() == XPCBoundedFileBundleError::Kind::tooLarge ? Error::inputTooLarge : Error::invalidInput);
  } catch (...) {
    removeQuietly(directory);
    throw;
  }
}

}  // namespace PDFOpsWorker
}  // namespace tolvane::documents
