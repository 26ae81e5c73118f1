#include "engine/text/merge_table.h"

#include <gtest/gtest.h>

namespace nerrin {
namespace {

TEST(MergeTableTest, FindsEveryPairThroughGrowthAndReplacement) {
  MergeTable table;
  EXPECT_EQ(table.find(0, 0), nullptr);
  // Pairs that differ only in the high or the low half of the key.
  for (std::int32_t i = 0; i < 5000; ++i) {
    table.set(i, 7, {i, i + 1});
    table.set(7, i, {i, -i});
  }
  table.set(3, 7, {99, 100});  // a later merge of the same pair replaces it
  for (std::int32_t i = 0; i < 5000; ++i) {
    const MergeTable::Merge* left = table.find(i, 7);
    ASSERT_NE(left, nullptr) << i;
    EXPECT_EQ(left->rank, i == 3 ? 99 : i);
    const MergeTable::Merge* right = table.find(7, i);
    ASSERT_NE(right, nullptr) << i;
    if (i != 7) {
      EXPECT_EQ(right->id, -i);
    }
  }
  EXPECT_EQ(table.find(5000, 7), nullptr);
  EXPECT_EQ(table.find(8, 8), nullptr);
  EXPECT_EQ(table.find(0x7FFFFFFF, 0x7FFFFFFF), nullptr);

  MergeTable reserved;
  reserved.reserve(3);
  reserved.set(0x7FFFFFFF, 0, {1, 2});
  ASSERT_NE(reserved.find(0x7FFFFFFF, 0), nullptr);
  EXPECT_EQ(reserved.find(0x7FFFFFFF, 0)->id, 2);
}

}  // namespace
}  // namespace nerrin
