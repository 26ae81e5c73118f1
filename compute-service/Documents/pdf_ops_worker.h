// The PDF operations worker: page count, text extraction, merge, page
// extraction, split and watermark of local PDF files, in a private working
// directory. Structure is qpdf's (pages are copied, never re-encoded, so no
// stream of a document is ever decompressed), text is Poppler's, the
// watermark is drawn by cairo and laid over each page as a form. Every input
// is held against the document limits (pdf_inspection.h) before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/Execution/pdf_operations_contract.h"

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane::documents {

struct PDFOpsResult {
  enum class Output { inlineJSON, file, bundle };
  Output output = Output::inlineJSON;
  std::string inlineJSON;         // inlineJSON
  std::filesystem::path file;     // file or bundle
  std::filesystem::path cleanup;  // the working directory; the caller removes it
  std::int64_t pageCount = 0;     // of the first input
  std::int64_t outputCount = 1;
  std::int64_t outputBytes = 0;
  double durationSeconds = 0;
};

struct PageRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  friend bool operator==(const PageRange&, const PageRange&) = default;
};

namespace PDFOpsWorker {

inline constexpr std::int64_t kMaxInputFiles = 51;
inline constexpr std::int64_t kMaxInputBytes = 1'073'741'824;
inline constexpr std::int64_t kMaxOutputBytes = 1'073'741'824;
inline constexpr std::int64_t kMaxParts = 200;
inline constexpr std::int64_t kMaxPartsBytes = 1'073'737'728;
inline constexpr std::size_t kMaxTextBytes = 8'388'608;
inline constexpr std::int64_t kMaxSelectedPages = 5'000;
inline constexpr std::size_t kMaxRanges = 200;

// The plain road: the input bundle unpacked into a new working directory in
// the service's private scratch directory, then executePrepared. Bundle
// errors become inputTooLarge (too large) or invalidInput.
PDFOpsResult execute(const XPCPDFKitOpsRequest& request, const std::filesystem::path& inputBundle,
                     const std::stop_token& stop, const exec::Clock& clock);

// The operation on `inputs` (in order), its outputs written 0600 into
// `workingDirectory`, which is removed on any failure. Errors are
// XPCPDFKitOpsContractError cases, XPCBoundedFileBundleError from packing
// split parts, exec::CancellationError once `stop` is requested. The duration
// is read on `clock`.
PDFOpsResult executePrepared(const XPCPDFKitOpsRequest& request, const std::vector<std::filesystem::path>& inputs,
                             const std::filesystem::path& workingDirectory, const std::stop_token& stop,
                             const exec::Clock& clock);

// "1-3, 5" on a document of `pageCount` pages; invalidInput for any fault.
std::vector<PageRange> ranges(const std::optional<std::string>& text, std::int64_t pageCount);

// The watermark's font size on a page `width` points wide for a text of
// `characters` user-perceived characters.
double watermarkFontSize(double width, std::size_t characters);

}  // namespace PDFOpsWorker
}  // namespace tolvane::documents
