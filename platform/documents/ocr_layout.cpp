/*
 * Groups recognised blocks into lines and turns those lines into ordered blocks, plain text or
 * markdown, and separately decides whether a PDF's own text layer is good enough to use. The three
 * outputs all start from lines(), which sorts by vertical centre and then cuts the sorted run in
 * one forward pass. Nothing is kept between calls, and blocks are taken by value or const
 * reference, so a caller's own vector changes only if it is moved in.
 */
#include "platform/documents/ocr_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/unicode/unicode.h"

namespace tolvane::documents::OCRLayout {
namespace {

constexpr std::size_t kMinimumEmbeddedCharacters = 24;
constexpr std::size_t kMinimumEmbeddedLetters = 12;

// White space (category Z) and the line breaks U+000A..U+000D, U+0085.
bool isTrimmedForText(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || unicode::isSeparator(c); }

void closeLine(OCRLine& line, std::vector<OCRLine>& out) {
  std::stable_sort(line.begin(), line.end(), [](const OCRBlock& a, const OCRBlock& b) { return a.x < b.x; });
  out.push_back(std::move(line));
  // A moved-from vector has an unspecified content, so clear() is what lets the caller start the
  // next line in it.
  line.clear();
}

}  // namespace

std::string lineText(const OCRLine& line) {
  std::string text;
  for (const OCRBlock& block : line) {
    if (block.text.empty()) continue;
    if (!text.empty()) text += ' ';
    text += block.text;
  }
  return text;
}

std::vector<OCRLine> lines(std::vector<OCRBlock> blocks, double toleranceFactor) {
  std::vector<OCRLine> out;
  if (blocks.empty()) return out;
  // The comparison is exact on purpose: a tolerance here would not be a strict weak ordering,
  // which the sort requires.
  std::stable_sort(blocks.begin(), blocks.end(), [](const OCRBlock& a, const OCRBlock& b) {
    if (a.centre() != b.centre()) return a.centre() < b.centre();
    return a.x < b.x;
  });
  OCRLine current{blocks.front()};
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const OCRBlock& block = blocks[i];
    // The mean and the smallest height are taken afresh over the whole line,
    // so its reference centre moves as blocks join.
    double sum = 0;
    double smallest = std::numeric_limits<double>::infinity();
    for (const OCRBlock& member : current) {
      sum += member.centre();
      smallest = std::min(smallest, member.height);
    }
    // current always holds at least one block here, so the division is never by zero.
    const double mean = sum / static_cast<double>(current.size());
    double h = std::min(block.height, smallest);
    // Zero, negative and NaN heights all end up here; the tiny positive value then admits only a
    // centre equal to the mean.
    if (!(h > 0)) h = std::numeric_limits<double>::denorm_min();
    // With a mean of 0.300 and heights 0.02 and 0.05, factor 0.6 allows 0.012, so a centre at
    // 0.315 starts a new line.
    if (std::abs(block.centre() - mean) <= h * toleranceFactor) {
      current.push_back(block);
    } else {
      closeLine(current, out);
      current.push_back(block);
    }
  }
  // The loop closes a line only when another begins, so the last one is still open.
  closeLine(current, out);
  return out;
}

std::vector<OCRBlock> ordered(std::vector<OCRBlock> blocks) {
  std::vector<OCRBlock> out;
  for (OCRLine& line : lines(std::move(blocks), kToleranceFactor)) {
    for (OCRBlock& block : line) out.push_back(std::move(block));
  }
  return out;
}

std::string readingOrderText(std::vector<OCRBlock> blocks) {
  std::string text;
  for (const OCRLine& line : lines(std::move(blocks), kToleranceFactor)) {
    const std::string joined = lineText(line);
    if (joined.empty()) continue;
    if (!text.empty()) text += '\n';
    text += joined;
  }
  return text;
}

std::string markdownText(const std::vector<OCRBlock>& blocks) {
  std::vector<std::string> out;
  // Stays at the last line that had text; skipped empty lines do not move it, so the gap is
  // measured across them.
  std::optional<double> bottom;
  for (const OCRLine& line : lines(blocks, kToleranceFactor)) {
    const std::string text = lineText(line);
    if (text.empty()) continue;
    double top = line.front().y;
    double tall = line.front().height;
    double lineBottom = line.front().y + line.front().height;
    for (const OCRBlock& block : line) {
      top = std::min(top, block.y);
      tall = std::max(tall, block.height);
      lineBottom = std::max(lineBottom, block.y + block.height);
    }
    // With a tallest block of 0.02 the threshold is 0.016: after a bottom of 0.20, a top at 0.23
    // adds an empty entry and one at 0.21 does not.
    if (bottom && kParagraphGapFactor * tall < top - *bottom) out.emplace_back();
    out.push_back(text);
    bottom = lineBottom;
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

std::optional<std::string> usableEmbeddedText(std::string_view text) {
  const std::string trimmed = unicode::trimCodePoints(text, isTrimmedForText);
  // Length is counted in graphemes but letters in code points, both after trimming; exactly 24 and
  // 12 still pass.
  if (unicode::graphemeCount(trimmed) < kMinimumEmbeddedCharacters ||
      unicode::countCodePoints(trimmed, unicode::isLetterOrMark) < kMinimumEmbeddedLetters)
    return std::nullopt;
  return trimmed;
}

}  // namespace tolvane::documents::OCRLayout
