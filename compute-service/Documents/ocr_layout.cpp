/*
 * Groups recognised text boxes into lines and puts them in reading order. Boxes are sorted by
 * centre, joined into a line while they stay near its mean centre, and each finished line is
 * sorted by x. Both the ordered boxes and the joined text go through lines(), so they agree on
 * order.
 */
#include "compute-service/Documents/ocr_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::documents::OCRLayout {
namespace {

void closeLine(OCRLine& line, std::vector<OCRLine>& out) {
  std::stable_sort(line.begin(), line.end(), [](const OCRBlock& a, const OCRBlock& b) { return a.x < b.x; });
  out.push_back(std::move(line));
  // Leaves the buffer definitely empty after the move, as lines() starts its next line in it.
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
    const double mean = sum / static_cast<double>(current.size());
    double h = std::min(block.height, smallest);
    // Written as a negation so that a NaN height is caught along with zero and negative ones.
    if (!(h > 0)) h = std::numeric_limits<double>::denorm_min();
    // With toleranceFactor 0.5, a line mean of 0.100 and heights 0.04 and 0.02, h is 0.02 and the
    // tolerance 0.01: a centre of 0.108 joins, 0.112 starts a new line.
    if (std::abs(block.centre() - mean) <= h * toleranceFactor) {
      current.push_back(block);
    } else {
      closeLine(current, out);
      current.push_back(block);
    }
  }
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

}  // namespace tolvane::documents::OCRLayout
