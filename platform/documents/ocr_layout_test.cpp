#include "platform/documents/ocr_layout.h"

#include <gtest/gtest.h>

namespace tolvane::documents {
namespace {

OCRBlock block(const char* text, double x, double centre, double height) {
  return OCRBlock{text, x, centre - height / 2, 0.1, height};
}

std::vector<std::string> texts(const std::vector<OCRBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.text);
  return out;
}

TEST(OCRLayoutTest, NoBlocksAndOneBlock) {
  EXPECT_TRUE(OCRLayout::lines({}, 0.6).empty());
  EXPECT_TRUE(OCRLayout::ordered({}).empty());
  EXPECT_EQ(OCRLayout::readingOrderText({}), "");
  const auto one = OCRLayout::lines({block("only", 0.2, 0.5, 0.1)}, 0.6);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(OCRLayout::readingOrderText({block("only", 0.2, 0.5, 0.1)}), "only");
}

// Where two blocks of height 0.02 fall into one line: the tolerance is
// 0.6 x 0.02 = 0.012 around the line's mean centre.
TEST(OCRLayoutTest, TheToleranceBoundary) {
  struct Case {
    double secondCentre;
    double secondHeight;
    std::size_t lines;
  } cases[] = {
      {0.111, 0.02, 1}, {0.113, 0.02, 2},    {0.111, 0.10, 1}, {0.113, 0.10, 2},  // the smaller height decides
      {0.100, 0.0, 1},  {0.1000001, 0.0, 2},  // a zero height tolerates only an equal centre
  };
  for (const Case& c : cases) {
    const auto grouped = OCRLayout::lines(
        {block("a", 0.1, 0.100, c.secondHeight == 0 ? 0 : 0.02), block("b", 0.5, c.secondCentre, c.secondHeight)}, 0.6);
    EXPECT_EQ(grouped.size(), c.lines) << c.secondCentre << " / " << c.secondHeight;
  }
}

TEST(OCRLayoutTest, LinesReadTopToBottomAndLeftToRight) {
  const std::vector<OCRBlock> page = {
      block("right", 0.6, 0.101, 0.02), block("second", 0.1, 0.3, 0.02), block("left", 0.1, 0.1, 0.02),
      block("", 0.4, 0.5, 0.02),        block("", 0.6, 0.5, 0.02),       block("last", 0.2, 0.7, 0.02),
  };
  EXPECT_EQ(texts(OCRLayout::ordered(page)), (std::vector<std::string>{"left", "right", "second", "", "", "last"}));
  EXPECT_EQ(OCRLayout::readingOrderText(page), "left right\nsecond\nlast") << "an all-empty line leaves no line";
}

TEST(OCRLayoutTest, EqualCentresAreOrderedByX) {
  const auto grouped = OCRLayout::lines({block("b", 0.5, 0.2, 0.02), block("a", 0.1, 0.2, 0.02)}, 0.6);
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(texts(grouped[0]), (std::vector<std::string>{"a", "b"}));
}

// The line's mean moves as blocks join: a third block near the second joins
// even though it lies outside the tolerance of the first alone.
TEST(OCRLayoutTest, TheReferenceCentreMovesWithTheLine) {
  const auto grouped =
      OCRLayout::lines({block("a", 0.1, 0.100, 0.02), block("b", 0.3, 0.111, 0.02), block("c", 0.5, 0.117, 0.02)}, 0.6);
  ASSERT_EQ(grouped.size(), 1u) << "0.117 is within 0.012 of the mean 0.1055";
}

}  // namespace
}  // namespace tolvane::documents
