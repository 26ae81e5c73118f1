// A PDF read with qpdf and held against the document limits before any
// operation, renderer or text extractor sees it: a file can be small and
// still claim a hundred thousand pages, nest objects thousands deep or carry
// an image of gigapixels in a few kilobytes of compressed data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

class QPDF;

namespace tolvane::documents {

inline constexpr std::int64_t kMaxDocumentPages = 5'000;
inline constexpr int kMaxObjectDepth = 64;
inline constexpr std::int64_t kMaxImagePixels = 40'000'000;
// What the drawing instructions of one page or form, and of a whole
// document, may decode to: a few kilobytes of compressed data can stand for
// gigabytes of text a renderer or extractor would hold.
inline constexpr std::uint64_t kMaxContentStreamBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxDocumentContentBytes = 256ull << 20;

// A PDF past the limits above, or too damaged to inspect.
class PdfRefused : public DomainError {
 public:
  explicit PdfRefused(const std::string& description) : DomainError(error_domain::kPdfRefused, 0, description) {}
};

struct PdfInspection {
  std::int64_t pages = 0;
  bool encrypted = false;
};

// Throws PdfRefused for a file qpdf cannot read (or needs a password for), a
// document of more than kMaxDocumentPages pages, objects nested deeper than
// kMaxObjectDepth, an image whose declared size passes kMaxImagePixels, or
// drawing instructions that decode past their limits (decoded in passing,
// never held).
PdfInspection inspectPdf(const std::filesystem::path& file);
PdfInspection inspectPdf(std::span<const std::uint8_t> bytes);
// The same for a document already opened with qpdf (warnings suppressed).
PdfInspection inspectPdf(QPDF& opened);

}  // namespace tolvane::documents
