// Fuzzes the PDF inspection that every document passes before Poppler draws
// or reads it: any file either yields its page count within the document
// limits or fails with PdfRefused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/documents/pdf_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::documents;
  try {
    const PdfInspection inspection = inspectPdf(std::span<const std::uint8_t>(data, size));
    if (inspection.pages < 0 || inspection.pages > kMaxDocumentPages) std::abort();
  } catch (const PdfRefused&) {
  }
  return 0;
}
