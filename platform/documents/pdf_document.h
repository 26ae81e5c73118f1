// One PDF opened with Poppler from memory, for the jobs that read pages: its
// page count, a page's media box and text layer, and a page drawn onto white
// at a given scale within a time limit. Poppler stays behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/documents/document_images.h"

namespace tolvane::vlm {

class PdfDocument {
 public:
  struct Box {
    double width = 0;  // points
    double height = 0;
  };

  // Throws DocumentInputError for bytes Poppler cannot open or a locked
  // document. The document keeps its own copy of the bytes.
  static PdfDocument open(std::span<const std::uint8_t> bytes);
  // The same for a file, read by Poppler as it needs it.
  static PdfDocument openFile(const std::filesystem::path& file);

  int pages() const;
  bool encrypted() const;
  // None when the page cannot be read.
  std::optional<Box> mediaBox(int index) const;
  // The page's text layer as UTF-8; none when the page cannot be read.
  std::optional<std::string> text(int index) const;
  // The page drawn at `scale` pixels per point onto white, exactly
  // width x height pixels. Throws DocumentInputError when the page cannot be
  // read or drawn, or takes longer than `limit` (its drawing then runs out on
  // a thread of its own, holding only this document and one picture).
  RgbImage render(int index, double scale, std::int64_t width, std::int64_t height,
                  std::chrono::milliseconds limit) const;

 private:
  struct State;
  explicit PdfDocument(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace tolvane::vlm
