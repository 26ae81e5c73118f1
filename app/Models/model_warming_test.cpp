/*
 * Checks that nothing but white space may stand before the exact marker, and that a new flag reads
 * false until set.
 */
#include "app/Models/model_warming.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace model_warming_test {

TEST(ModelWarmingTest, MarkerAfterLeadingWhiteSpaceOnly) {
  struct Case {
    const char* text;
    bool warming;
  } cases[] = {
      {"  warming: loading weights", true}, {"warming:", true},         {"\u00a0\twarming: x", true},
      {"  Warming: loading weights", false}, {"prewarming: x", false}, {"warming loading", false},
      {"", false},                          {"   ", false},
  };
  // The row with a no-break space needs Unicode trimming; ASCII trimming would leave it in front.
  for (const auto& c : cases) EXPECT_EQ(ModelWarming::isWarming(c.text), c.warming) << c.text;
  WarmingFlag flag;
  EXPECT_FALSE(flag.get());
  flag.set(true);
  EXPECT_TRUE(flag.get());
}

}  // namespace model_warming_test
}  // namespace tolvane
