// Pictures and PDFs written by the documents' tests: a page of known text
// drawn by cairo (two columns and a slightly rotated line), PDFs of text
// pages drawn by cairo, an encrypted copy made by qpdf, and three PDF bombs
// written byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::documents::testing {

using Bytes = std::vector<std::uint8_t>;

// One line of the drawn page: its text and where cairo put its ink, in
// pixels (left, top, right, bottom).
struct DrawnLine {
  std::string text;
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct DrawnPage {
  Bytes png;
  int width = 0;
  int height = 0;
  std::vector<DrawnLine> lines;  // in reading order: left column, right column, the rotated line
  // The page's text in reading order, line by line down the page: the
  // columns' lines alternate, then the rotated line; one line feed between.
  std::string text() const;
};

// A white page of 1700 x 1100 pixels: two columns of four lines each (the
// right one half a line lower, as columns set apart are) and, below them,
// one line rotated by `degrees`.
DrawnPage drawTwoColumnPage(double degrees = 3.0);

// A white picture of 1400 x 120 pixels per line, the lines drawn at 40 px.
Bytes drawLines(const std::vector<std::string>& lines);

// A PDF of `pages.size()` pages of `width` x `height` points, page i showing
// the lines of pages[i] (an empty list: a page without text).
Bytes textPdf(const std::vector<std::vector<std::string>>& pages, double width = 612, double height = 792);

// The same document encrypted by qpdf with an empty user password.
Bytes encryptedCopy(const Bytes& pdf);

// Bombs: an object nested 2,000 arrays deep; a page tree of 100,000 pages
// (100,000 page objects, about 6 MB, or one page object referenced 100,000
// times, about 600 kB; its /Count telling the truth or claiming 1); a page
// whose image claims 100,000 x 100,000 pixels in a few kilobytes of
// compressed data.
Bytes deeplyNestedPdf();
Bytes hundredThousandPagePdf(bool distinctPages = false, bool declaresCount = true);
Bytes hugeImagePdf();
// A page whose drawing instructions decode to 80 MiB: one string shown as text.
Bytes hugeContentPdf();

// The levenshtein distance of two UTF-8 texts in code points, over the
// reference's length.
double characterErrorRate(const std::string& recognised, const std::string& reference);

// What a shell command writes to its standard output (its errors dropped).
std::string commandOutput(const std::string& command);

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);

}  // namespace tolvane::documents::testing
