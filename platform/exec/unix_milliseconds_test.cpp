#include "platform/exec/unix_milliseconds.h"

#include <gtest/gtest.h>

namespace tolvane::exec {
namespace {

TEST(UnixMillisecondsTest, NumbersSurviveTheRoundTrip) {
  // Whole counts of today's size, fractions as fine as a double holds at that
  // size, instants before 1970, and the edges of a second.
  const double cases[] = {0,          1,           -1,      1'800'000'000'000.0, 1'800'000'000'000.5,
                          1'800'000'000'000.25 + 0.000244140625, 9'007'199'254'740.0, -86'400'000.75,
                          999.999,    1'000.001};
  for (const double ms : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(unixMilliseconds(wallTimeFromUnixMilliseconds(ms)), ms);
  }
}

TEST(UnixMillisecondsTest, ConvertsToTheSameInstant) {
  EXPECT_EQ(wallTimeFromUnixMilliseconds(1'800'000'000'000.0), WallTime(std::chrono::milliseconds(1'800'000'000'000)));
  EXPECT_EQ(wallTimeFromUnixMilliseconds(-1.5), WallTime(std::chrono::microseconds(-1'500)));
  EXPECT_DOUBLE_EQ(unixMilliseconds(WallTime(std::chrono::nanoseconds(1'500'001))), 1.500001);
  EXPECT_EQ(milliseconds(std::chrono::minutes(5)), 300'000.0);
  EXPECT_EQ(milliseconds(std::chrono::microseconds(1'500)), 1.5);
}

}  // namespace
}  // namespace tolvane::exec
