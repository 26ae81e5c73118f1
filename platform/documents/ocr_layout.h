// Text blocks of one recognised page put into lines and reading order.
// Coordinates are fractions of the page with y growing downward, so the
// grouping works on any page size.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::documents {

struct OCRBlock {
  std::string text;
  double x = 0;  // left edge
  double y = 0;  // top edge, from the top
  double width = 0;
  double height = 0;
  double centre() const { return y + 0.5 * height; }
  friend bool operator==(const OCRBlock&, const OCRBlock&) = default;
};

using OCRLine = std::vector<OCRBlock>;

namespace OCRLayout {

inline constexpr double kToleranceFactor = 0.6;

// Blocks sorted by vertical centre (then x, stable) and grouped: a block joins
// the current line when its centre lies within factor x the smaller of its
// height and the line's smallest height of the line's mean centre. Each line
// comes out ordered by x (stable); every block appears exactly once.
std::vector<OCRLine> lines(std::vector<OCRBlock> blocks, double toleranceFactor);
// A line's non-empty block texts joined by one space.
std::string lineText(const OCRLine& line);
// The lines' blocks, concatenated.
std::vector<OCRBlock> ordered(std::vector<OCRBlock> blocks);
// Non-empty block texts joined by a space per line, non-empty lines by a line
// feed, no line feed at the end.
std::string readingOrderText(std::vector<OCRBlock> blocks);

inline constexpr double kParagraphGapFactor = 0.8;
// The lines' texts joined by line feeds, with an empty line before a line
// whose top lies more than kParagraphGapFactor x its tallest block below the
// previous line's bottom (a paragraph break).
std::string markdownText(const std::vector<OCRBlock>& blocks);

// A PDF page's text layer trimmed of white space and line breaks when it has
// at least 24 characters of which at least 12 letters, else none.
std::optional<std::string> usableEmbeddedText(std::string_view text);

}  // namespace OCRLayout
}  // namespace tolvane::documents
